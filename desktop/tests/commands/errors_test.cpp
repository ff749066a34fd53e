#include "commands/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zandro::errors {
namespace {

TEST(ErrorTexts, KeepOneSentence) {
  Error chained = Error::system(ENOENT).context("Cannot reach the service");
  EXPECT_EQ(error_text(chained), "Cannot reach the service");
  // The whole chain, for the one text that shows it, with the system's number.
  EXPECT_EQ(chain_text(Error("Could not start", chained)),
            "Could not start: Cannot reach the service: No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(Error::system(EACCES)), "Permission denied (os error 13)");
  EXPECT_EQ(io_error_text(Error("too many temporary files exist")), "too many temporary files exist");
  EXPECT_EQ(persist_error_text(EXDEV), "failed to persist temporary file: Invalid cross-device link (os error 18)");
  EXPECT_EQ(
      gerror_text(g_error_new_literal(G_SHELL_ERROR, G_SHELL_ERROR_BAD_QUOTING, "Text ended before matching quote")),
      "Text ended before matching quote");
}

}  // namespace
}  // namespace zandro::errors
