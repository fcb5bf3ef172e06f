/*
 * Runs the credential store against real files in a temporary home. The tests call the public
 * functions, then look at the disk through the fixture's helpers (content, mode, list of entries)
 * and at the error through its text, its type and Detail. Several plant a folder, link or special
 * file first, to see how the store treats what it finds. Others go through a table of cases, with
 * SCOPED_TRACE naming the one that fails.
 */
#include "auth/store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "auth/digest.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace vorn::auth::creds {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh temporary directory for the length of one test.
class StoreTest : public ::testing::Test {
 protected:
  // Only a path: the folder exists once a store call or the test itself has made it. Saving as
  // "XVorn" lands here too, since the store lower-cases the name.
  std::string Dir() const { return home_ + "/.xvorn"; }
  // A file that cannot be opened reads as "", so absence has to be checked separately.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // lstat reports a link's own mode rather than its target's. The mask keeps the sticky bit, so
  // 01777 can be compared exactly.
  static unsigned Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Dot files are listed too, so a leftover temporary file would show up. Sorted because the
  // iterator promises no order.
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay ahead of the two members below, which read its path while they are being
  // constructed. Destruction runs the other way round, so the directory object goes last.
  vorn::testing::TempDir home_dir_;
  // The process's HOME as well, so that nothing reaches the user's own.
  vorn::testing::ScopedEnv home_env_{{"HOME", home_dir_.path()}};
  const std::string home_ = home_dir_.path();
};

TEST_F(StoreTest, KeyFileIsExactPrivateAndLoadsASigner) {
  ASSERT_TRUE(SaveDigestAuth(home_, "AK \"1\"", "s/k", "XVorn").ok());
  // The quotes within the key are escaped, and the members stand in the order SaveDigestAuth adds
  // them.
  EXPECT_EQ(Slurp(Dir() + "/.digestauth"),
            R"({"access_key":"AK \"1\"","secret_key":"s/k"})");
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(Mode(Dir() + "/.digestauth"), 0600u);
  // The property is the only entry, so the temporary file was renamed and not copied.
  EXPECT_EQ(Entries(Dir()), std::vector<std::string>{".digestauth"});

  vorn::Result<http::RoundTripperPtr> rt =
      LoadDigestAuth(home_, "xvorn", http::NewCurlTransport());
  ASSERT_TRUE(rt.ok()) << rt.err.Text();
  // The result is typed as a plain round tripper; the cast shows that it is the signing transport
  // and gives access to its keys.
  auto* signer = dynamic_cast<digest::Transport*>(rt.value.get());
  ASSERT_NE(signer, nullptr);
  EXPECT_EQ(signer->AccessKey, "AK \"1\"");
  EXPECT_EQ(signer->SecretKey, "s/k");
  EXPECT_NE(signer->transport, nullptr);
}

TEST_F(StoreTest, TokenFileIsCompactInMemberOrder) {
  // The zero is deliberate: expires_in must be written as 0, not left out.
  const oauth::Token token{"at", "rt", 0, 42, "sid"};
  ASSERT_TRUE(SaveToken(home_, token, "xvorn").ok());
  EXPECT_EQ(Slurp(Dir() + "/.otoken"),
            R"({"access_token":"at","refresh_token":"rt","expires_in":0,)"
            R"("uid":42,"ssid":"sid"})");
  // Another spelling of the application name must find the same file.
  vorn::Result<oauth::Token> back = LoadToken(home_, "XVORN");
  ASSERT_TRUE(back.ok()) << back.err.Text();
  EXPECT_EQ(back.value, token);

  EXPECT_TRUE(RemoveToken(home_, "xvorn").ok());
  EXPECT_FALSE(fs::exists(Dir() + "/.otoken"));
  // The file is gone by now, so the second removal fails with the system's reason.
  vorn::Error again = RemoveToken(home_, "xvorn");
  EXPECT_EQ(again.Text(),
            "remove " + Dir() + "/.otoken: no such file or directory");
  EXPECT_EQ(again.As<ErrorInfo>(), nullptr) << "removal errors are plain";
}

TEST_F(StoreTest, RewriteTightensWiderModes) {
  ASSERT_EQ(mkdir(Dir().c_str(), 0755), 0);
  // mkdir's mode is cut by the umask; chmod sets exactly 0755 whatever the umask is.
  ASSERT_EQ(chmod(Dir().c_str(), 0755), 0);
  { std::ofstream(Dir() + "/.otoken") << "an older and longer content"; }
  ASSERT_EQ(chmod((Dir() + "/.otoken").c_str(), 0644), 0);

  ASSERT_TRUE(SaveProperty(home_, "xvorn", "otoken", "new").ok());
  // The old content was longer, so any rest of it after "new" would show a write in place instead
  // of a replacement.
  EXPECT_EQ(Slurp(Dir() + "/.otoken"), "new");
  EXPECT_EQ(Mode(Dir() + "/.otoken"), 0600u);
  EXPECT_EQ(Mode(Dir()), 0700u);
}

// A credential folder that is not the user's own directly (a link to a
// folder elsewhere, or another user's folder) keeps its mode; one that
// others can write to takes no credential at all.
TEST_F(StoreTest, FoldersNotOwnedDirectlyKeepTheirModeAndRefuseWhenShared) {
  struct Case {
    const char* name;
    bool link;  // ~/.xvorn links to the folder; else it is the folder
    unsigned mode;
    bool other_owner;  // the folder belongs to another user (needs root)
    // Whether the save must succeed. It follows from the write bits of group and others: 01777,
    // 0770 and 0777 have some, 0755 and 0700 have none.
    bool stored;
  } cases[] = {
      {"link to a shared folder", true, 01777, false, false},
      {"link to a group-writable folder", true, 0770, false, false},
      {"link to a folder others may read", true, 0755, false, true},
      {"link to a private folder", true, 0700, false, true},
      {"another user's shared folder", false, 0777, true, false},
      {"another user's folder others may read", false, 0755, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a folder to another user takes root, so these cases are left out in an ordinary run.
    if (c.other_owner && geteuid() != 0) {
      std::printf("not root: the case \"%s\" is skipped\n", c.name);
      continue;
    }
    // Takes away only the link when Dir() is one, which is why the folder behind it is removed
    // separately. Without a link both names are the same and the second call finds nothing.
    fs::remove_all(Dir());
    const std::string folder = c.link ? home_ + "/shared" : Dir();
    fs::remove_all(folder);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    if (c.other_owner) {
      // An owner other than root, the user this branch runs as, so PrepareDir takes its path for
      // foreign directories.
      ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    }
    if (c.link) {
      ASSERT_EQ(symlink(folder.c_str(), Dir().c_str()), 0);
    }

    vorn::Error err = SaveToken(home_, oauth::Token{}, "xvorn");
    EXPECT_EQ(err.ok(), c.stored) << Detail(err);
    // Holds for stored and refused cases alike: a folder reached through a link, or owned by
    // someone else, is never changed.
    EXPECT_EQ(Mode(folder), c.mode);
    if (c.stored) {
      // The file is private even where the folder lets others read, as with 0755.
      EXPECT_EQ(Mode(folder + "/.otoken"), 0600u);
    } else {
      // The message names the path the store was given, not the folder the link leads to.
      EXPECT_EQ(Detail(err), " ==> " + Dir() +
                                 ": other users can write to this folder, so "
                                 "no credential is stored in it ~ "
                                 "GetAppDataDir failed");
      // The refusal comes before the temporary file is made, so nothing is left behind.
      EXPECT_TRUE(fs::is_empty(folder));
    }
  }
}

TEST_F(StoreTest, WriteReplacesASymlinkInsteadOfFollowingIt) {
  ASSERT_EQ(mkdir(Dir().c_str(), 0700), 0);
  std::string target = home_ + "/elsewhere";
  { std::ofstream(target) << "untouched"; }
  ASSERT_EQ(symlink(target.c_str(), (Dir() + "/.digestauth").c_str()), 0);

  ASSERT_TRUE(SaveDigestAuth(home_, "a", "b", "xvorn").ok());
  // Had the write followed the link, the JSON would be in this file now.
  EXPECT_EQ(Slurp(target), "untouched");
  EXPECT_FALSE(fs::is_symlink(Dir() + "/.digestauth"));
  EXPECT_EQ(Mode(Dir() + "/.digestauth"), 0600u);
}

TEST_F(StoreTest, FailedWriteKeepsTheStoredCredential) {
  ASSERT_TRUE(SaveProperty(home_, "xvorn", "otoken", "old").ok());
  // A file-size limit makes the write fail even for root.
  rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so the process can raise it again without privileges.
  small.rlim_cur = 8;
  // By default SIGXFSZ ends the process. When it is ignored, the write fails with EFBIG, which the
  // store can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Of the 64 bytes the first write can place 8; the next one fails, which takes the store through
  // its loop and its cleanup.
  vorn::Error err =
      SaveProperty(home_, "xvorn", "otoken", std::string(64, 'n'));
  // Restored before the first assertion on the result, since a failing ASSERT leaves the test at
  // once and later tests would inherit the limit.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(err);
  ASSERT_NE(err.As<ErrorInfo>(), nullptr);
  EXPECT_EQ(err.As<ErrorInfo>()->Cmd,
            std::vector<std::string>{"Save config failed"});
  EXPECT_EQ(err.Text(), "write " + Dir() + "/.otoken: file too large");
  EXPECT_EQ(Slurp(Dir() + "/.otoken"), "old");
  // The half-written temporary file must be gone as well.
  EXPECT_EQ(Entries(Dir()), std::vector<std::string>{".otoken"});
}

TEST_F(StoreTest, MissingFilesAndTheDetailText) {
  // Nothing has made a folder for this application yet, so the load itself has to create it.
  vorn::Result<std::string> p = LoadProperty(home_, "Fresh", "x");
  EXPECT_TRUE(fs::is_directory(home_ + "/.fresh")) << "made even for a read";
  ASSERT_NE(p.err.As<ErrorInfo>(), nullptr);
  // Called directly, LoadProperty leaves its own step in the detail; the wrappers below replace
  // that step with theirs.
  EXPECT_EQ(Detail(p.err), " ==> open " + home_ +
                               "/.fresh/.x: no such file or directory ~ "
                               "Read config data failed");

  vorn::Result<http::RoundTripperPtr> rt =
      LoadDigestAuth(home_, "xvorn", http::NewCurlTransport());
  // A failed load hands out no transport, not even an unsigned one.
  EXPECT_EQ(rt.value, nullptr);
  EXPECT_EQ(rt.err.Text(),
            "open " + home_ + "/.xvorn/.digestauth: no such file or directory");
  EXPECT_EQ(Detail(rt.err), " ==> open " + home_ +
                                "/.xvorn/.digestauth: no such file or "
                                "directory ~ Load digestauth failed");

  vorn::Result<oauth::Token> tok = LoadToken(home_, "xvorn");
  EXPECT_EQ(tok.value, oauth::Token{});
  EXPECT_EQ(Detail(tok.err), " ==> open " + home_ +
                                 "/.xvorn/.otoken: no such file or "
                                 "directory ~ LoadToken failed");
  // The failed loads made the folder but put nothing in it. The iterator would throw if the folder
  // were missing.
  EXPECT_EQ(Entries(Dir()), std::vector<std::string>{});
}

TEST_F(StoreTest, CorruptFiles) {
  // uid holds a string where a number belongs, so decoding stops there: access_token before it is
  // kept, ssid after it is never reached.
  ASSERT_TRUE(SaveProperty(home_, "xvorn", "otoken",
                           R"({"access_token":"A","uid":"x","ssid":"S"})")
                  .ok());
  vorn::Result<oauth::Token> tok = LoadToken(home_, "xvorn");
  ASSERT_TRUE(tok.err);
  EXPECT_EQ(tok.err.As<ErrorInfo>(), nullptr) << "the decoder's own error";
  EXPECT_EQ(Detail(tok.err), " ==> " + tok.err.Text());
  EXPECT_EQ(tok.value.AccessToken, "A");
  EXPECT_EQ(tok.value.SSID, "");

  // The JSON breaks off after the colon, so decoding fails although the read succeeds.
  ASSERT_TRUE(
      SaveProperty(home_, "xvorn", "digestauth", "{\"access_key\":").ok());
  vorn::Result<http::RoundTripperPtr> rt =
      LoadDigestAuth(home_, "xvorn", http::NewCurlTransport());
  // Unlike the token's decoding error above, this one comes wrapped with the failed step.
  ASSERT_NE(rt.err.As<ErrorInfo>(), nullptr);
  EXPECT_EQ(rt.err.As<ErrorInfo>()->Cmd,
            std::vector<std::string>{"Load digestauth failed"});

  // Any object will do; missing keys sign with empty keys.
  ASSERT_TRUE(SaveProperty(home_, "xvorn", "digestauth", R"({"x":1})").ok());
  rt = LoadDigestAuth(home_, "xvorn", http::NewCurlTransport());
  ASSERT_TRUE(rt.ok());
  EXPECT_EQ(dynamic_cast<digest::Transport*>(rt.value.get())->AccessKey, "");
}

// A credential file that is no regular file, or far larger than any real
// one, fails at once with a text that says so: it neither hangs the run (a
// FIFO without a writer) nor fills the memory (a device without an end).
TEST_F(StoreTest, SpecialAndOversizedFilesAreRefused) {
  struct Case {
    const char* name;
    // Plants the special file at the given path, which must be free.
    std::function<void(const std::string& path)> make;
    const char* error;  // part of the detail; nullptr: loads past the read
  };
  const Case cases[] = {
      {"FIFO",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       ": not a regular file"},
      {"link to /dev/zero",
       [](const std::string& p) {
         ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0);
       },
       ": not a regular file"},
      {"link to /dev/urandom",
       [](const std::string& p) {
         ASSERT_EQ(symlink("/dev/urandom", p.c_str()), 0);
       },
       ": not a regular file"},
      {"directory",
       [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       ": is a directory"},
      {"one byte past 1 MiB",
       [](const std::string& p) {
         // 1048576 + 1 bytes, the smallest size that must be refused.
         std::ofstream(p) << std::string((size_t{1} << 20) + 1, ' ');
       },
       ": larger than 1 MiB"},
      {"1 MiB",
       [](const std::string& p) {
         // Exactly at the limit the read succeeds. Blanks alone are no JSON, so the load still
         // fails, but in the decoder.
         std::ofstream(p) << std::string(size_t{1} << 20, ' ');
       },
       nullptr},
  };
  // Made by hand because the files are planted before the first store call.
  ASSERT_EQ(mkdir(Dir().c_str(), 0700), 0);
  for (const char* file : {".otoken", ".digestauth"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file) + ": " + c.name);
      const std::string path = Dir() + "/" + file;
      fs::remove_all(path);
      c.make(path);
      vorn::Error err =
          std::string(file) == ".otoken"
              ? LoadToken(home_, "xvorn").err
              : LoadDigestAuth(home_, "xvorn", http::NewCurlTransport()).err;
      // True of the 1 MiB case as well, through its decoding error; the branches below tell the
      // two kinds of failure apart.
      ASSERT_TRUE(err);
      const std::string detail = Detail(err);
      if (c.error != nullptr) {
        EXPECT_NE(detail.find(path + c.error), std::string::npos) << detail;
      } else {
        EXPECT_EQ(detail.find("larger than"), std::string::npos) << detail;
        EXPECT_EQ(detail.find("not a regular file"), std::string::npos)
            << detail;
      }
      // Removes a link without touching the device it points to.
      fs::remove_all(path);
    }
  }
}

TEST_F(StoreTest, UnusableDirectoryNamesTheStep) {
  // HOME is a regular file: no directory can be made below it, and the
  // error names the first path that is not a directory.
  std::string file_home = home_ + "/plain";
  { std::ofstream(file_home) << "x"; }
  // MakeDirs climbs from the folder to its parent, meets the regular file there and reports that
  // path, not the folder below it.
  const std::string mkdir_err = "mkdir " + file_home + ": not a directory";

  struct Case {
    const char* name;
    vorn::Error err;
    const char* cmd;
  };
  // The store calls run while this table is being built; the loop only compares their errors.
  // SaveDigestAuth passes on SaveProperty's error as it is, so its step is the directory's,
  // whereas the loads put in their own.
  const Case cases[] = {
      {"save", SaveProperty(file_home, "xvorn", "p", "v"),
       "GetAppDataDir failed"},
      {"load", LoadProperty(file_home, "xvorn", "p").err,
       "LoadProperty failed"},
      {"remove", RemoveProperty(file_home, "xvorn", "p"),
       "RemoveProperty failed"},
      {"token", LoadToken(file_home, "xvorn").err, "LoadToken failed"},
      {"keys", LoadDigestAuth(file_home, "xvorn", http::NewCurlTransport()).err,
       "Load digestauth failed"},
      {"save keys", SaveDigestAuth(file_home, "a", "b", "xvorn"),
       "GetAppDataDir failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Detail(c.err), " ==> " + mkdir_err + " ~ " + c.cmd);
  }
  vorn::Result<std::string> dir = GetAppDataDir(file_home, "xvorn");
  // The path comes back even though the folder could not be made.
  EXPECT_EQ(dir.value, file_home + "/.xvorn");
  EXPECT_EQ(dir.err.Text(), mkdir_err);
  EXPECT_EQ(dir.err.As<ErrorInfo>(), nullptr);
}

// Only a folder that really cannot take a credential is named, and the
// look creates nothing. (A read-only file system, which root cannot write
// either, is the black-box tests'.)
TEST_F(StoreTest, FolderProblemNamesTheFolderAndTheReason) {
  const std::string file_home = home_ + "/plain";
  { std::ofstream(file_home) << "x"; }
  fs::create_directories(home_ + "/made/.xvorn");
  fs::create_directories(home_ + "/clash");
  { std::ofstream(home_ + "/clash/.xvorn") << "x"; }
  struct Case {
    const char* name;
    std::string home;
    std::string want;
  };
  // The two failures differ in where the file stands. With a file as home, stat on the folder
  // fails and the text says "reach"; with a file in the folder's place, stat succeeds and the text
  // says "use".
  const Case cases[] = {
      {"folder to be made", home_ + "/fresh", ""},
      {"missing parents too", home_ + "/a/b/c", ""},
      {"folder there", home_ + "/made", ""},
      {"home is a file", file_home,
       "cannot reach the credential folder " + file_home +
           "/.xvorn: not a directory"},
      {"folder is a file", home_ + "/clash",
       "cannot use the credential folder " + home_ +
           "/clash/.xvorn: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FolderProblem(c.home, "XVorn"), c.want);
  }
  // Both cases were reported as usable, yet neither folder may have been created by the check.
  EXPECT_FALSE(fs::exists(home_ + "/fresh"));
  EXPECT_FALSE(fs::exists(home_ + "/a"));
}

TEST(StoreErrorInfo, RewrappingKeepsTheInnermostCause) {
  vorn::Error cause = vorn::Error::Msg("disk on fire");
  // The second Info drops "inner" and keeps the cause. Its two texts are joined without a
  // separator, hence the blank at the start of " step".
  vorn::Error twice = Info(Info(cause, {"inner"}), {"outer", " step"});
  const ErrorInfo* info = twice.As<ErrorInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Err.detail(), cause.detail());
  EXPECT_EQ(info->Cause().detail(), cause.detail());
  EXPECT_EQ(twice.Text(), "disk on fire");
  EXPECT_EQ(Detail(twice), " ==> disk on fire ~ outer step");

  ErrorInfo with_why(cause, {"read"});
  // Set by hand to reach the second line of the detail, since the store leaves Why empty.
  with_why.Why = Info(vorn::Error::Msg("because"), {"why"});
  EXPECT_EQ(with_why.ErrorDetail(),
            " ==> disk on fire ~ read\n ==> because ~ why");
  EXPECT_EQ(Detail(vorn::Error::Msg("plain")), " ==> plain");
}

TEST_F(StoreTest, UnencodableKeysAreNotStored) {
  // These bytes are not valid UTF-8, so they cannot become a JSON string. Encoding fails before
  // SaveProperty is called.
  vorn::Error err = SaveDigestAuth(home_, "ak", "\xff\xfe", "xvorn");
  ASSERT_NE(err.As<ErrorInfo>(), nullptr);
  EXPECT_EQ(err.As<ErrorInfo>()->Cmd,
            std::vector<std::string>{"Save digestauth failed"});
  EXPECT_FALSE(fs::exists(Dir() + "/.digestauth"));
}

}  // namespace
}  // namespace vorn::auth::creds
