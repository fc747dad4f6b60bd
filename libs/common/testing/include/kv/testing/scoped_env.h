// Test support: an environment variable set (or unset) for the life of the value. The
// value it had before, or its absence, comes back afterwards whichever way the test
// leaves, so no test leaks its settings into the tests that run after it in the same
// process.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

namespace kv::testing {

class ScopedEnv {
 public:
  // nullptr unsets the variable.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    set(value);
  }
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), value.c_str()) {}
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Another value for the rest of the scope; nullptr unsets the variable.
  void set(const char* value) {
    if (value) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
  }
  void set(const std::string& value) { set(value.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// TZ for the life of the value, with the C library's zone read again on the way in and
// on the way out (localtime_r does not read TZ by itself).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    tz_.emplace("TZ", tz);
    ::tzset();
  }
  ~ScopedTimeZone() {
    tz_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> tz_;
};

}  // namespace kv::testing
