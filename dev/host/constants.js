'use strict';
// Photoshop's enumerations as the DOM hands them out: plain strings.

const DocumentMode = Object.freeze({
  BITMAP: 'bitmapMode',
  CMYK: 'CMYKColorMode',
  DUOTONE: 'duotoneMode',
  GRAYSCALE: 'grayscaleMode',
  INDEXEDCOLOR: 'indexedColorMode',
  LAB: 'labColorMode',
  MULTICHANNEL: 'multichannelMode',
  RGB: 'RGBColorMode',
});

// The target modes of Image > Mode: the document modes less duotone.
const ChangeMode = Object.freeze({
  BITMAP: 'bitmapMode',
  CMYK: 'CMYKColorMode',
  GRAYSCALE: 'grayscaleMode',
  INDEXEDCOLOR: 'indexedColorMode',
  LAB: 'labColorMode',
  MULTICHANNEL: 'multichannelMode',
  RGB: 'RGBColorMode',
});

const BitsPerChannelType = Object.freeze({
  ONE: 'bitDepth1',
  EIGHT: 'bitDepth8',
  SIXTEEN: 'bitDepth16',
  THIRTYTWO: 'bitDepth32',
});

const DocumentFill = Object.freeze({
  WHITE: 'white',
  BLACK: 'black',
  BACKGROUNDCOLOR: 'backgroundColor',
  TRANSPARENT: 'transparent',
});

const ElementPlacement = Object.freeze({
  PLACEATBEGINNING: 'placeAtBeginning',
  PLACEATEND: 'placeAtEnd',
  PLACEBEFORE: 'placeBefore',
  PLACEAFTER: 'placeAfter',
  PLACEINSIDE: 'placeInside',
});

module.exports = { DocumentMode, ChangeMode, BitsPerChannelType, DocumentFill, ElementPlacement };
