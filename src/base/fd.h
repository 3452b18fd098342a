// An owned file descriptor, so that no early return or error path can leak one
// or close one twice.
#pragma once

namespace pellinor {

// Owns one file descriptor, or none (-1). Move-only: the moved-from owner holds
// none. Going away and reset() close the held descriptor and ignore close's
// error, since nothing can be done about it there. A write path whose data is
// safe only once close succeeded calls Close() and checks what it returns.
class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of fd; a negative fd (a failed open) means none.
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Gives up ownership without closing; the caller closes what it gets.
  int release() noexcept;
  // Closes the held descriptor (errors ignored) and takes fd instead.
  void reset(int fd = -1) noexcept;
  // Closes now and returns 0, or the errno of a failed close. Holds none
  // afterwards either way: Linux frees the number even when close fails, so
  // it is never closed again. Holding none already returns 0.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace pellinor
