module.exports = { defaultServer: 'https://orvella.qzvt.site' };
