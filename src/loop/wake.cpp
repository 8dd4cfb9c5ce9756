#include "loop/wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "loop/socket_wait.h"

namespace kelto::loop {

Wake::Wake() : parking_(MakeParking()) {
  if (parking_ == nullptr) fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Wake::~Wake() {
  if (fd_ >= 0) ::close(fd_);
}

void Wake::wait(std::chrono::milliseconds timeout) const {
  if (parking_ != nullptr) return parking_->Park(timeout);
  (void)WaitForSocket(fd_, kReadable, timeout);
}

void Wake::signal() const {
  if (parking_ != nullptr) return parking_->Unpark();
  const uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

}  // namespace kelto::loop
