/*
 * Tests of lexical path normalisation. lexical_normpath collapses separators, "." and ".." per
 * platform without touching the filesystem, keeps a leading "//" and drive roots, and writes
 * backslashes on Windows. norm_path_for_compare also lowercases, but only on Windows.
 */
#include <gtest/gtest.h>

#include "indexing/path_text.h"
#include "indexing/scan.h"

namespace kelo::indexing {
namespace {

using platform::Os;

TEST(LexicalNormpath, CollapsesSeparatorsDotsAndParentsPerPlatform) {
  struct Case {
    Os os;
    std::string in, out;
  };
  const Case cases[] = {
      {Os::Linux, "/a//b/./c/", "/a/b/c"},
      {Os::Linux, "/a/b/../c", "/a/c"},
      {Os::Linux, "/../x", "/x"},
      {Os::Linux, "a/../../b", "../b"},
      {Os::Linux, "//srv/share/", "//srv/share"},
      {Os::Linux, "///x", "/x"},
      {Os::Linux, "", "."},
      {Os::MacOS, "/Volumes/设计//稿/", "/Volumes/设计/稿"},
      {Os::Windows, "D:/素材//a/./b/", "D:\\素材\\a\\b"},
      {Os::Windows, "\\\\nas\\share\\x\\..\\y", "\\\\nas\\share\\y"},
      {Os::Windows, "C:", "C:"},
      {Os::Windows, "C:\\", "C:\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(lexical_normpath(c.in, c.os), c.out) << c.in;
}

TEST(LexicalNormpath, CompareFormIsCaseBlindOnWindowsOnly) {
  {
    platform::ScopedOs os(Os::Windows);
    EXPECT_EQ(norm_path_for_compare("D:/Lib/Cache/"), "d:\\lib\\cache");
  }
  platform::ScopedOs os(Os::Linux);
  EXPECT_EQ(norm_path_for_compare("/Lib//Cache/"), "/Lib/Cache");
}

}  // namespace
}  // namespace kelo::indexing
