// Early returns for functions that return Result: IMAP_TRY(var, expr) binds
// the Result of expr to var and returns its error on failure; IMAP_CHECK(expr)
// does the same for a Status.
#pragma once

#include "base/error.h"

#define IMAP_TRY(var, expr) \
  auto var = (expr);        \
  if (!var) return ::pw::fail(std::move(var).error())

#define IMAP_CHECK(expr)                                  \
  do {                                                    \
    if (auto imap_status_ = (expr); !imap_status_) {      \
      return ::pw::fail(std::move(imap_status_).error()); \
    }                                                     \
  } while (0)
