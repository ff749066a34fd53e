#pragma once

// Changes of privilege for tests that run as root: acting as an unprivileged
// service account that still holds CAP_NET_ADMIN, and dropping CAP_NET_ADMIN.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zandro::tunnel::testing {

// Keeps every capability of a thread when its user ids change. Threads copy
// the setting when they start, so make this before the runtime whose threads
// are to keep theirs; the calling thread gets its old setting back when this
// goes.
class KeepCapabilitiesOnUidChange {
 public:
  KeepCapabilitiesOnUidChange() : old_(::prctl(PR_GET_SECUREBITS)) {
    EXPECT_EQ(::prctl(PR_SET_SECUREBITS, old_ | SECBIT_NO_SETUID_FIXUP), 0);
  }
  KeepCapabilitiesOnUidChange(const KeepCapabilitiesOnUidChange&) = delete;
  KeepCapabilitiesOnUidChange& operator=(const KeepCapabilitiesOnUidChange&) = delete;
  ~KeepCapabilitiesOnUidChange() { ::prctl(PR_SET_SECUREBITS, old_); }

 private:
  int old_;
};

// The whole process acts as the unprivileged `uid` (its effective user id)
// until this goes; the real and saved ids stay root, which lets it return.
class ActAs {
 public:
  explicit ActAs(uid_t uid) { EXPECT_EQ(::seteuid(uid), 0); }
  ActAs(const ActAs&) = delete;
  ActAs& operator=(const ActAs&) = delete;
  ~ActAs() { EXPECT_EQ(::seteuid(0), 0); }
};

// The calling thread alone goes without CAP_NET_ADMIN until this goes.
class WithoutNetAdmin {
 public:
  WithoutNetAdmin() {
    EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0);
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    dropped[0].effective &= ~(1u << CAP_NET_ADMIN);
    EXPECT_EQ(::syscall(SYS_capset, &header_, dropped), 0);
  }
  WithoutNetAdmin(const WithoutNetAdmin&) = delete;
  WithoutNetAdmin& operator=(const WithoutNetAdmin&) = delete;
  ~WithoutNetAdmin() { EXPECT_EQ(::syscall(SYS_capset, &header_, saved_), 0); }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
};

}  // namespace zandro::tunnel::testing
