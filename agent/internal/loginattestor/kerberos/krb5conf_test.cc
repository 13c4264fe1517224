/*
 * Loads small krb5.conf trees from a temporary directory and checks the text prepared for the
 * library, the warnings logged on the way and the errors that end a load. A table of cases drives
 * the expansion and grouping checks: one loop writes a case's files, loads the main one, then
 * compares the text and the warnings exactly. Separate tests cover the DNS switch, the limits on a
 * load, the lookup of a host's realm and path cleaning. Include paths are built from the directory
 * of the running case, so the files are written by a callback rather than stored as fixed text.
 */
#include "agent/internal/loginattestor/kerberos/krb5conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/testutil/captured_log.h"
#include "tests/testutil/tempdir.h"

namespace kelto::kerberos {
namespace {

// One expected log entry of level "warn"; the comparison covers both fields and the order of
// entries.
struct Warning {
  std::string msg;
  std::string path;  // relative to the test directory
};

struct Case {
  std::string name;
  // Writes the files; the main file is "krb5.conf".
  std::function<void(const testutil::TempDir&)> setup;
  std::string want;  // the prepared text, before the DNS switch
  // In the order logged; an empty list means that the load must log no warning.
  std::vector<Warning> warnings;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // A skipped include leaves no line behind, not even a blank one. The two line feeds after " a =
  // 1\n" are the main file's final empty line and the one that grouping adds.
  cases.push_back({"self include expands to nothing",
                   [](const testutil::TempDir& d) {
                     d.Write("krb5.conf", "[libdefaults]\n a = 1\ninclude " + d.Path("krb5.conf") + "\n");
                   },
                   "[libdefaults]\n a = 1\n\n\n",
                   {{"krb5.conf include already expanded, skipping", "krb5.conf"}}});
  // The main file counts a and b as read on the way down, so the warning names a, the file b asks
  // for again. Neither a nor b ends in a line feed, so no blank line appears between the sections.
  cases.push_back({"two files including each other are each expanded once",
                   [](const testutil::TempDir& d) {
                     d.Write("krb5.conf", "include " + d.Path("a") + "\n");
                     d.Write("a", "[a]\n x = 1\ninclude " + d.Path("b"));
                     d.Write("b", "[b]\n y = 2\ninclude " + d.Path("a"));
                   },
                   "[a]\n x = 1\n[b]\n y = 2\n\n\n",
                   {{"krb5.conf include already expanded, skipping", "a"}}});
  // f1 is at depth 1 and f10 at depth 10, the last one expanded. The include of f11 inside f10 is
  // refused, and the absence of a warning about f12, which does not exist, shows that f11 was
  // never read.
  cases.push_back({"a chain eleven includes long stops after the tenth",
                   [](const testutil::TempDir& d) {
                     d.Write("krb5.conf", "[s]\ninclude " + d.Path("f1") + "\n");
                     for (int i = 1; i <= 11; ++i) {
                       d.Write("f" + std::to_string(i),
                               " v" + std::to_string(i) + " = 1\ninclude " + d.Path("f" + std::to_string(i + 1)));
                     }
                   },
                   "[s]\n v1 = 1\n v2 = 1\n v3 = 1\n v4 = 1\n v5 = 1\n v6 = 1\n v7 = 1\n v8 = 1\n v9 = 1\n"
                   " v10 = 1\n\n\n",
                   {{"krb5.conf includes nested too deeply, skipping", "f11"}}});
  // No directory x is created, so the first include can be opened only once "x/.." has been folded
  // away as text. Both spellings then name one file, and the second is skipped with the cleaned
  // path in its warning. The blank line after " c = 1" comes from the line feed that ends common.
  cases.push_back({"a file included from two places appears once, at the first",
                   [](const testutil::TempDir& d) {
                     d.Write("krb5.conf",
                             "[s]\ninclude " + d.Path("x/../common") + "\n m = 1\ninclude " + d.Path("common") + "\n");
                     d.Write("common", " c = 1\n");
                   },
                   "[s]\n c = 1\n\n m = 1\n\n\n",
                   {{"krb5.conf include already expanded, skipping", "common"}}});
  // The files are written out of order to show that the listing is sorted: "a" precedes "b.conf".
  // A leading dot excludes a file even when its name ends in .conf, and the directory d.conf is
  // passed over without a warning. Each file taken leaves its own final empty line, hence the
  // blank line between the two values.
  cases.push_back({"includedir takes names ending .conf or plain names, in byte order",
                   [](const testutil::TempDir& d) {
                     d.Write("krb5.conf", "[s]\nincludedir " + d.Path("dir") + "\n");
                     d.Write("dir/b.conf", " b = 1\n");
                     d.Write("dir/a", " a = 1\n");
                     d.Write("dir/.hidden.conf", " hidden = 1\n");
                     d.Write("dir/x.txt", " txt = 1\n");
                     d.Write("dir/c~", " backup = 1\n");
                     d.MakeDir("dir/d.conf");
                   },
                   "[s]\n a = 1\n\n b = 1\n\n\n\n",
                   {}});
  // A file is recognised by what the link leads to, not by its path: l1 is the first way to common
  // and is expanded, l2 reaches the same file and is skipped. The link self leads back to the main
  // file, which counts as read from the start. The warnings name the links, not their targets.
  cases.push_back({"links to a file already read are skipped like its path",
                   [](const testutil::TempDir& d) {
                     d.Write("krb5.conf", "[s]\ninclude " + d.Path("l1") + "\ninclude " + d.Path("l2") + "\ninclude " +
                                              d.Path("self") + "\n");
                     d.Write("common", " c = 1\n");
                     std::filesystem::create_symlink(d.Path("common"), d.Path("l1"));
                     std::filesystem::create_symlink(d.Path("common"), d.Path("l2"));
                     std::filesystem::create_symlink(d.Path("krb5.conf"), d.Path("self"));
                   },
                   "[s]\n c = 1\n\n\n\n",
                   {{"krb5.conf include already expanded, skipping", "l2"},
                    {"krb5.conf include already expanded, skipping", "self"}}});
  // Reading a directory as a file fails, so "sub" is reported like a missing file. None of the
  // three failures ends the load, and the lines before them are kept.
  cases.push_back({"missing and unreadable includes are skipped",
                   [](const testutil::TempDir& d) {
                     d.Write("krb5.conf", "[s]\n a = 1\ninclude " + d.Path("missing") + "\nincludedir " +
                                              d.Path("nodir") + "\ninclude " + d.Path("sub") + "\n");
                     d.MakeDir("sub");
                   },
                   "[s]\n a = 1\n\n\n",
                   {{"skipping unreadable krb5.conf include", "missing"},
                    {"skipping unreadable krb5.conf includedir", "nodir"},
                    {"skipping unreadable krb5.conf include", "sub"}}});
  // What stands before the first header is dropped, both the comment and the value. Sections keep
  // the order of their first headers, and the later " b = 2" moves up to the first [libdefaults].
  // The closing blank lines belong to the section open at the end of the input, so they move with
  // it and stand before [realms] here.
  cases.push_back({"repeated sections merge under their first header",
                   [](const testutil::TempDir& d) {
                     d.Write("krb5.conf",
                             "# lead comment\nbefore = 1\n[libdefaults]\n a = 1\n[realms]\n R = {\n }\n"
                             "[libdefaults]\n b = 2\n");
                   },
                   "[libdefaults]\n a = 1\n b = 2\n\n\n[realms]\n R = {\n }\n",
                   {}});
  // An empty name still yields a "[]" header, but the lines under it are dropped. That includes
  // the closing blank lines, which is why this text ends right after the header.
  cases.push_back({"a header's name is trimmed and what follows it ignored",
                   [](const testutil::TempDir& d) {
                     d.Write("krb5.conf", "  [  realms  ] # comment\n R = {\n }\n[ ]\n dropped = 1\n");
                   },
                   "[realms]\n R = {\n }\n[]\n",
                   {}});
  // Name and value are matched without regard to case, and the trailing "; why" does not hide the
  // match. Only the value fallback is removed: the second line has the same name but the value
  // true, and stays.
  cases.push_back({"fallback canonicalisation lines go, other values stay",
                   [](const testutil::TempDir& d) {
                     d.Write("krb5.conf",
                             "[libdefaults]\n DNS_Canonicalize_Hostname = Fallback ; why\n"
                             " dns_canonicalize_hostname = true\n");
                   },
                   "[libdefaults]\n dns_canonicalize_hostname = true\n\n\n",
                   {}});
  return cases;
}

// Every text ends in an empty line more than its input: each line of the
// expansion gets a line feed, the final empty line after the last one
// included, and grouping does the same again.
TEST(Krb5ConfTest, PreparesTheTextTheLibraryParses) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps the files of one case from being seen by the next.
    testutil::TempDir d("krb5conf");
    c.setup(d);
    testutil::CapturedLog logs;
    Krb5Conf conf;
    ASSERT_FALSE(LoadKrb5Conf(xcontext::Context::Background(), logs.log(), d.Path("krb5.conf"), &conf));
    // The DNS switch is added because none of these set dns_lookup_kdc.
    EXPECT_EQ(conf.Prepared(), c.want);
    std::vector<Warning> got;
    for (const auto& e : logs.Entries()) {
      if (e.value("level", "") != "warn") continue;
      std::string p = e.value("path", "");
      // The directory differs from run to run, so its prefix is cut off before the path is
      // compared with the table.
      if (p.starts_with(d.path() + "/")) p = p.substr(d.path().size() + 1);
      got.push_back({e.value("msg", ""), p});
      // The depth limit is a separate log field that Warning does not hold, so it is checked while
      // the entry is at hand.
      if (e.value("msg", "") == "krb5.conf includes nested too deeply, skipping") {
        EXPECT_EQ(e.value("maxDepth", 0), 10);
      }
    }
    // The counts must agree before the loop below indexes both lists by one counter. An ASSERT
    // leaves the whole test, so the cases after a mismatch here do not run.
    ASSERT_EQ(got.size(), c.warnings.size()) << logs.Text();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].msg, c.warnings[i].msg);
      EXPECT_EQ(got[i].path, c.warnings[i].path);
    }
  }
}

// A directive counts only in lower case at the very start of a line. Had either line been taken as
// one, it would be gone from the result, since /nowhere cannot be read. The input has no final
// line feed, so the two at the end are one from expansion and one from grouping.
TEST(Krb5ConfTest, IndentedOrCapitalisedDirectivesReachTheLibraryUnchanged) {
  EXPECT_EQ(PrepareKrb5ConfText(xcontext::Context::Background(), xlog::NewNop(),
                                "[s]\n include /nowhere\nINCLUDE /nowhere", "/etc/krb5.conf"),
            "[s]\n include /nowhere\nINCLUDE /nowhere\n\n");
}

// The switch is appended in a section of its own after the prepared text. Any setting in the file
// suppresses it, even false. Both loads fill the same Krb5Conf, so the second also shows that
// nothing of the first text remains.
TEST(Krb5ConfTest, DnsKdcLookupIsOnUnlessTheFileSetsIt) {
  testutil::TempDir d("krb5conf");
  Krb5Conf conf;
  d.Write("on", "[realms]\n");
  ASSERT_FALSE(LoadKrb5Conf(xcontext::Context::Background(), xlog::NewNop(), d.Path("on"), &conf));
  EXPECT_EQ(conf.Text(), "[realms]\n\n\n[libdefaults]\n\tdns_lookup_kdc = true\n");
  d.Write("off", "[libdefaults]\n  dns_lookup_kdc = false\n");
  ASSERT_FALSE(LoadKrb5Conf(xcontext::Context::Background(), xlog::NewNop(), d.Path("off"), &conf));
  EXPECT_EQ(conf.Text(), "[libdefaults]\n  dns_lookup_kdc = false\n\n\n");
}

// An unreadable main file is an error, where an unreadable include is only a warning. The second
// file leaves the brace of R open, which the library's parser rejects. The prefixes tell the two
// failures apart; the text after them comes from below and is not compared.
TEST(Krb5ConfTest, OnlyTheMainFileAndTheParserStopTheLoad) {
  testutil::TempDir d("krb5conf");
  Krb5Conf conf;
  xerrors::Error err = LoadKrb5Conf(xcontext::Context::Background(), xlog::NewNop(), d.Path("missing"), &conf);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("read krb5.conf \"" + d.Path("missing") + "\": ")) << err.Message();
  d.Write("bad", "[realms]\n R = {\n");
  err = LoadKrb5Conf(xcontext::Context::Background(), xlog::NewNop(), d.Path("bad"), &conf);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("parse krb5.conf: ")) << err.Message();
}

// The load is bounded in bytes over all its files, in the entry lines the
// library's parser is given, and by its context; comments and blank lines
// cost the parser nothing and are not counted.
TEST(Krb5ConfTest, BoundsEndTheLoad) {
  // 1001 bytes with the line feed. 1100 copies make 1,101,100 bytes, over the limit of 1,048,576
  // in one file. 400 copies make 400,400, so two includes (800,800) still fit and the third
  // (1,201,200) passes the limit.
  const std::string comments = std::string(1000, '#') + "\n";
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Hides the Case of the enclosing namespace inside this test.
  struct Case {
    std::string name;
    std::function<void(const testutil::TempDir&)> setup;
    bool cancelled;
    std::string want;  // a part of the error; empty: the load succeeds
  };
  // The 5003 lines below are 5000 entries, the [s] header, and the two lines of the DNS switch,
  // which is added before the count. The case with comments has 16,000 lines after its header, but
  // only 4000 + 1 + 2 = 4003 count, which is within 4096.
  const Case cases[] = {
      {"a main file over the byte budget",
       [&](const testutil::TempDir& d) { d.Write("krb5.conf", "[s]\n" + repeat(comments, 1100)); }, false,
       "krb5.conf and its includes exceed 1048576 bytes"},
      {"includes that together pass the byte budget",
       [&](const testutil::TempDir& d) {
         d.Write("krb5.conf",
                 "[s]\ninclude " + d.Path("a") + "\ninclude " + d.Path("b") + "\ninclude " + d.Path("c") + "\n");
         for (const char* f : {"a", "b", "c"}) d.Write(f, repeat(comments, 400));
       },
       false, "krb5.conf and its includes exceed 1048576 bytes"},
      {"more entry lines than the parser is given",
       [&](const testutil::TempDir& d) { d.Write("krb5.conf", "[s]\n" + repeat("a=b\n", 5000)); }, false,
       "parse krb5.conf: 5003 lines, more than the 4096 allowed"},
      {"many comments and blank lines around the entries",
       [&](const testutil::TempDir& d) { d.Write("krb5.conf", "[s]\n" + repeat("a=b\n  # note\n\n ;x\n", 4000)); },
       false, ""},
      {"an ended context",
       [&](const testutil::TempDir& d) {
         d.Write("krb5.conf", "[s]\ninclude " + d.Path("a") + "\n");
         d.Write("a", " a = 1\n");
       },
       true, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir d("krb5conf");
    c.setup(d);
    auto [ctx, cancel] = xcontext::WithCancel(xcontext::Context::Background());
    // Cancelled before the load begins, so the outcome does not depend on timing.
    if (c.cancelled) cancel();
    Krb5Conf conf;
    const xerrors::Error err = LoadKrb5Conf(ctx, xlog::NewNop(), d.Path("krb5.conf"), &conf);
    // Releases the context in the cases that did not cancel it; in the cancelled case this is a
    // second call.
    cancel();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    }
  }
}

// a.b.example also falls under .b.example and .example, so EXACT shows that the full name is tried
// first. For x.b.example the nearest parent wins, giving B and not TOP. One trailing dot on the
// host is ignored, while a difference in case is a miss.
TEST(Krb5ConfTest, HostRealmLooksUpExactThenParentDomainsCaseSensitively) {
  testutil::TempDir d("krb5conf");
  d.Write("krb5.conf", "[domain_realm]\n a.b.example = EXACT\n .b.example = B\n .example = TOP\n");
  Krb5Conf conf;
  ASSERT_FALSE(LoadKrb5Conf(xcontext::Context::Background(), xlog::NewNop(), d.Path("krb5.conf"), &conf));
  const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
      {"a.b.example", "EXACT"}, {"a.b.example.", "EXACT"},     {"x.b.example", "B"},
      {"y.example", "TOP"},     {"A.B.EXAMPLE", std::nullopt}, {"other.org", std::nullopt},
  };
  for (const auto& [host, want] : table) {
    EXPECT_EQ(conf.HostRealm(host), want) << host;
  }
  // An override set in code wins over the entry for the same host in the file.
  conf.SetHostRealm("a.b.example", "OVERRIDE");
  EXPECT_EQ(conf.HostRealm("a.b.example"), "OVERRIDE");
}

// No file needs to exist, and links are not followed. In "/a/./b/../c" the dot is dropped and b
// cancels with "..", leaving "/a/c". A ".." above the root vanishes, while one that climbs out of
// a relative path is kept, and the empty path becomes ".".
TEST(Krb5ConfTest, CleanPathIsLexical) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"/a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"/../x", "/x"}, {"a/../../b", "../b"}, {"", "."},
  };
  for (const auto& [in, want] : table) {
    EXPECT_EQ(CleanPath(in), want) << in;
  }
}

}  // namespace
}  // namespace kelto::kerberos
