// The seam between the portable installer and the operating system. The Windows
// program implements it in system_win32.cpp; unit tests implement it with a fake.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "error.h"
#include "file_ops.h"

namespace orvella {

// Message-box flags, as Windows defines them.
constexpr unsigned kMbOk = 0x0;
constexpr unsigned kMbOkCancel = 0x1;
constexpr unsigned kMbIconError = 0x10;
constexpr unsigned kMbIconInformation = 0x40;
constexpr int kIdOk = 1;

inline constexpr const char* kCaption = "Orvella Photoshop 插件";

constexpr unsigned kFailureBox = kMbOk | kMbIconError;            // 16
constexpr unsigned kQuestionBox = kMbOkCancel | kMbIconInformation;  // 65
constexpr unsigned kNoticeBox = kMbOk | kMbIconInformation;       // 64

class System : public virtual FileOps {
public:
    virtual bool isAdmin() = 0;
    // Relaunches this program through the system's elevation prompt.
    virtual Result elevate() = 0;
    // Shows a box with the product's caption and no owner; returns the button pressed.
    virtual int messageBox(const std::string& text, unsigned flags) = 0;
    // The variable's value; empty when it is unset.
    virtual std::string env(const std::string& name) = 0;
    virtual fs::path tempDir() = 0;
    // The system folder (System32); empty when it cannot be learnt.
    virtual fs::path systemDir() = 0;
    // Starts `program` by its full path with a hidden window, collects its standard
    // output (and standard error when `withStderr`) and waits for it to end. A start
    // failure or a non-zero exit status is an error; `output` holds what was captured.
    virtual Result runHidden(const fs::path& program, const std::vector<std::string>& args, bool withStderr,
                             std::string& output) = 0;
};

}  // namespace orvella
