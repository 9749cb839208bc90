#pragma once
// Errors of the tampering analysis. Every one carries its message text; kind() names the class
// as replies of the command-line tool show it.

#include <stdexcept>
#include <string>

namespace kestrane::tampering {

class TamperingError : public std::runtime_error {
  public:
    explicit TamperingError(const std::string& message) : std::runtime_error(message) {}
    virtual const char* kind() const noexcept { return "TamperingError"; }
};

// An image cannot be read, decoded, encoded or written.
class InvalidInputError : public TamperingError {
  public:
    using TamperingError::TamperingError;
    const char* kind() const noexcept override { return "InvalidInputError"; }
};

// Reference and query differ in size after preparation.
class ResolutionMismatchError : public InvalidInputError {
  public:
    using InvalidInputError::InvalidInputError;
    const char* kind() const noexcept override { return "ResolutionMismatchError"; }
};

class BlurryReferenceImageError : public InvalidInputError {
  public:
    using InvalidInputError::InvalidInputError;
    const char* kind() const noexcept override { return "BlurryReferenceImageError"; }
};

// Named by the tool's replies; the analysis itself reports darkness only together with blur.
class DarkReferenceImageError : public InvalidInputError {
  public:
    using InvalidInputError::InvalidInputError;
    const char* kind() const noexcept override { return "DarkReferenceImageError"; }
};

class BlurryAndDarkReferenceImageError : public InvalidInputError {
  public:
    using InvalidInputError::InvalidInputError;
    const char* kind() const noexcept override { return "BlurryAndDarkReferenceImageError"; }
};

}  // namespace kestrane::tampering
