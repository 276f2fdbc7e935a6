#pragma once
// Lowers this process's soft limit on open files while it lives; children started meanwhile
// inherit the lowered limit. Header-only, for the unit tests as well, which link no support.
#include <sys/resource.h>

class loweredFileLimit {
public:
    explicit loweredFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~loweredFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    loweredFileLimit(const loweredFileLimit&) = delete;
    loweredFileLimit& operator=(const loweredFileLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};
