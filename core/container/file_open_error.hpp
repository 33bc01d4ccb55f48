// The error of a project file that cannot be opened.
#pragma once

#include <memory>
#include <string>
#include <system_error>

namespace kes {

// Its message is the operating system's description of the error number
// (an empty file, with no bytes to read, gives EINVAL's: "Invalid
// argument"), which is all the Python module's RuntimeError says; reason()
// says what is wrong in words a user can act on, for messages that put the
// path in front of it ("the file is empty", "cannot read the file: ...").
class FileOpenError : public std::system_error {
public:
    FileOpenError(int err, const std::string& reason)
        : std::system_error(err, std::generic_category()), reason_(std::make_shared<const std::string>(reason)) {}
    const char* reason() const noexcept { return reason_->c_str(); }

private:
    std::shared_ptr<const std::string> reason_;  // copying must not throw
};

}  // namespace kes
