#pragma once
// The failure kinds of the library. Every failure carries a fixed, user-readable message text;
// kind() names the kind for the log and for the headless tool.

#include <stdexcept>
#include <string>

namespace lexora {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual const char* kind() const noexcept { return "Error"; }
};

// A file or folder the operation needs is missing.
class FileNotFoundError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "FileNotFoundError"; }
};

// An argument or an input's content is not acceptable.
class InvalidValueError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "ValueError"; }
};

// An object was used before it was ready (an extractor before load, a reader before open).
class WrongStateError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "RuntimeError"; }
};

// Reading or writing a file failed.
class InputOutputError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "IOError"; }
};

// The file an operation would create already exists, and replacing it was not asked for. The
// message is "{path} already exists".
class AlreadyExistsError : public InputOutputError {
public:
    using InputOutputError::InputOutputError;
    const char* kind() const noexcept override { return "FileExistsError"; }
};

// An optional component of the build is missing.
class ComponentUnavailableError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "ImportError"; }
};

// A name that the library root neither offers nor serves on demand.
class AttributeLookupError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "AttributeError"; }
};

// The operating system refused access.
class PermissionDeniedError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "PermissionError"; }
};

// A database the library reads could not be queried (missing tables, a damaged file).
class DatabaseError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "DatabaseError"; }
};

// The pass phrase given for an encrypted backup does not unlock it.
class WrongPasswordError : public InvalidValueError {
public:
    WrongPasswordError() : InvalidValueError("Incorrect password for encrypted backup") {}
    const char* kind() const noexcept override { return "WrongPasswordError"; }
};

}  // namespace lexora
