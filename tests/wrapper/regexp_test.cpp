// Tests of the regular-expression engine: matching, compile errors and their
// reports, program layout (check byte, optimisation data, subexpression
// nodes), error texts and substitution.
#include "regexp.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Compiles or fails the test; freed by the caller with re_free.
tag_regexp* compile(const std::string& pattern) {
  tag_regexp* re = nullptr;
  int retval = re_comp_w(&re, pattern.c_str());
  EXPECT_EQ(retval, 0) << "pattern " << pattern;
  return retval == 0 ? re : nullptr;
}

struct MatchCase {
  const char* pattern;
  const char* subject;
  int result;  // of re_exec_w
  int start;   // whole match, when result is 1
  int end;
};

TEST(RegexpMatch, TableOfPatterns) {
  const MatchCase cases[] = {
      {"", "", 1, 0, 0},
      {"", "abc", 1, 0, 0},
      {"out", "stdout.txt", 1, 3, 6},
      {"^out", "stdout.txt", 0, 0, 0},
      {"^std", "stdout.txt", 1, 0, 3},
      {"txt$", "stdout.txt", 1, 7, 10},
      {"out$", "stdout.txt", 0, 0, 0},
      {"a|ab", "ab", 1, 0, 1},
      {"ab|a", "ab", 1, 0, 2},
      {"x|y|z", "aaz", 1, 2, 3},
      {"(a)*", "aaa", 1, 0, 3},
      {"(a)*", "bbb", 1, 0, 0},
      {"[]a]", "x]", 1, 1, 2},
      {"[]a]", "b", 0, 0, 0},
      {"[a-]", "x-", 1, 1, 2},
      {"[-a]", "x-", 1, 1, 2},
      {"[a-c]+", "xxbcay", 1, 2, 5},
      {"[^a-c]", "abcd", 1, 3, 4},
      {"[^a]", "a", 0, 0, 0},
      {"[\\d]", "d", 1, 0, 1},  // no escapes inside a set
      {"\\d+", "abc123", 1, 3, 6},
      {"\\D", "a", 1, 0, 1},
      {"\\D", "5", 0, 0, 0},
      {"\\.", "a.b", 1, 1, 2},
      {"\\.", "ab", 0, 0, 0},
      {"\\\\", "a\\b", 1, 1, 2},
      {"\\n", "a,b", 1, 1, 2},  // punctuation, not a newline
      {"\\n", "a\nb", 0, 0, 0},
      {"\\s\\S", "a b", 1, 1, 3},
      {"\\w+", "  foo_1 ", 1, 2, 7},
      {"\\x+", "zzBeefz", 1, 2, 6},
      {"\\u\\l", "aBc", 1, 1, 3},
      {"\\a", "\xe9", 0, 0, 0},  // bytes above 127 belong to no class
      {"\\A", "\xe9", 1, 0, 1},
      {"\\b", "a\tb", 1, 1, 2},
      {"a.c", "xabc", 1, 1, 4},
      {".", "", 0, 0, 0},
      {"ab*c", "ac", 1, 0, 2},
      {"ab*c", "abbbc", 1, 0, 5},
      {"ab+c", "ac", 0, 0, 0},
      {"ab+c", "abbc", 1, 0, 4},
      {"ab?c", "ac", 1, 0, 2},
      {"ab?c", "abc", 1, 0, 3},
      {"(ab)+", "xababy", 1, 1, 5},
      {"(ab|cd)*e", "abcde", 1, 0, 5},
      {"(ab)?c", "xabc", 1, 1, 4},
      {".*x", "axbxc", 1, 0, 4},
      {"a*a", "aaaa", 1, 0, 4},
      {"x*", "", 1, 0, 0},
      {"\\<foo", "a foo", 1, 2, 5},
      {"\\<foo", "afoo", 0, 0, 0},
      {"foo\\>", "foo.txt", 1, 0, 3},
      {"foo\\>", "foobar", 0, 0, 0},
      {"foo\\>", "foo", 1, 0, 3},
      {"\\<*a", "ba", 1, 1, 2},
      {"\\<+a", "ba", 0, 0, 0},
      {"\\<+a", " a", 1, 1, 2},
      {"(\\<)*a", "ba", 1, 1, 2},
      {"a^", "a", 0, 0, 0},
      {"(^a|b)", "cab", 1, 2, 3},
      {"$", "abc", 1, 3, 3},
      {"[0-9]+\\.out$", "result_12.out", 1, 7, 13},
      {"^(slot|task)_[0-9]+\\.(log|txt)$", "task_17.txt", 1, 0, 11},
      {"^(slot|task)_[0-9]+\\.(log|txt)$", "task_17.txt.bak", 0, 0, 0},
      {"a||b", "xyz", 1, 0, 0},
      {"Out", "stdout", 0, 0, 0},  // case-sensitive
  };
  for (const MatchCase& c : cases) {
    tag_regexp* re = compile(c.pattern);
    if (!re) continue;
    regmatch m[3];
    int r = re_exec_w(re, c.subject, 3, m);
    EXPECT_EQ(r, c.result) << c.pattern << " on " << c.subject;
    if (r == 1 && c.result == 1) {
      EXPECT_EQ(m[0].start, c.start) << c.pattern << " on " << c.subject;
      EXPECT_EQ(m[0].end, c.end) << c.pattern << " on " << c.subject;
    }
    EXPECT_EQ(re_exec_w(re, c.subject, 0, nullptr), c.result) << c.pattern;
    re_free(re);
  }
}

TEST(RegexpMatch, StartMapOnlySkipsPositionsThatCannotMatch) {
  // The same search with the map forced to "unknown" must agree.
  const char* patterns[] = {"(png|jpg|gif)$", "\\d+", "x*$", "(a|b*)c", "\\<w",
                            "[^a]b", "(a|)b", "$", "\\W+\\w"};
  const char* subjects[] = {"img.png", "abc", "x", "", "bbbc", "a wz", "aab", "!?a"};
  for (const char* p : patterns) {
    tag_regexp* re = compile(p);
    if (!re) continue;
    for (const char* subj : subjects) {
      regmatch with_map[1], without[1];
      int r1 = re_exec_w(re, subj, 1, with_map);
      uint8_t saved[sizeof(re->start_map)];
      memcpy(saved, re->start_map, sizeof(saved));
      memset(re->start_map, 0xff, sizeof(re->start_map));
      int r2 = re_exec_w(re, subj, 1, without);
      memcpy(re->start_map, saved, sizeof(saved));
      EXPECT_EQ(r1, r2) << p << " on " << subj;
      if (r1 == 1 && r2 == 1) {
        EXPECT_EQ(with_map[0].start, without[0].start) << p << " on " << subj;
        EXPECT_EQ(with_map[0].end, without[0].end) << p << " on " << subj;
      }
    }
    re_free(re);
  }
}

TEST(RegexpMatch, FailedSearchLeavesRecordsUnset) {
  // Also when no start position was worth a try, by the start map (a class,
  // a set, a subexpression, alternatives) or by first_char.
  const char* cases[][2] = {
      {"\\W", ""}, {"[0-9]+", "abc"}, {"x", "abc"}, {"(a)b", "cd"},
      {"(b)|c", "aa"}, {"ab?$", "bcb"},
  };
  for (const auto& c : cases) {
    tag_regexp* re = compile(c[0]);
    if (!re) continue;
    regmatch m[3];
    for (regmatch& r : m) r.start = r.end = 7;
    EXPECT_EQ(re_exec_w(re, c[1], 3, m), 0) << c[0] << " on " << c[1];
    for (const regmatch& r : m) {
      EXPECT_EQ(r.start, -1) << c[0] << " on " << c[1];
      EXPECT_EQ(r.end, -1) << c[0] << " on " << c[1];
    }
    re_free(re);
  }
}

TEST(RegexpMatch, SubexpressionRecords) {
  tag_regexp* re = compile("(a|b)+(c)?(x)?");
  ASSERT_TRUE(re);
  regmatch m[4];
  ASSERT_EQ(re_exec_w(re, "zabc", 4, m), 1);
  EXPECT_EQ(m[1].start, 2);  // the last repetition on the successful path
  EXPECT_EQ(m[1].end, 3);
  EXPECT_EQ(m[2].start, 3);
  EXPECT_EQ(m[2].end, 4);
  EXPECT_EQ(m[3].start, -1);  // did not take part
  EXPECT_EQ(m[3].end, -1);
  // Records beyond the array are neither needed nor touched.
  regmatch one[1];
  ASSERT_EQ(re_exec_w(re, "zabc", 1, one), 1);
  EXPECT_EQ(one[0].start, 1);
  re_free(re);
}

TEST(RegexpMatch, TenAndMoreSubexpressions) {
  tag_regexp* re = compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)");
  ASSERT_TRUE(re);
  EXPECT_EQ(re_nsubexp(re), 12);
  regmatch m[12];
  ASSERT_EQ(re_exec_w(re, "xabcdefghijk", 12, m), 1);
  for (int i = 1; i <= 11; i++) {
    EXPECT_EQ(m[i].start, i) << i;
    EXPECT_EQ(m[i].end, i + 1) << i;
  }
  // Subexpression 10 uses the open node with an operand byte.
  EXPECT_EQ(re->program[0], RX_MAGIC);
  EXPECT_TRUE(memchr(re->program, RX_OPEN, 200) != nullptr);
  re_free(re);
}

TEST(RegexpMatch, SubexpressionsAbove255GroupButAreNotRecorded) {
  std::string pattern, subject;
  for (int i = 0; i < 300; i++) {
    pattern += "(a)";
    subject += "a";
  }
  tag_regexp* re = compile(pattern);
  ASSERT_TRUE(re);
  EXPECT_EQ(re_nsubexp(re), 301);
  std::vector<regmatch> m(301);
  ASSERT_EQ(re_exec_w(re, subject.c_str(), 301, m.data()), 1);
  EXPECT_EQ(m[255].start, 254);
  EXPECT_EQ(m[255].end, 255);
  EXPECT_EQ(m[256].start, -1);
  EXPECT_EQ(m[300].end, -1);
  EXPECT_EQ(re_exec_w(re, subject.substr(1).c_str(), 0, nullptr), 0);
  re_free(re);
}

std::string repeat(char ch, int n) { return std::string(static_cast<size_t>(n), ch); }

struct HardCase {
  std::string pattern;
  std::string subject;
  int result;
  int start;  // whole match, when result is 1
  int end;
};

// Nested repetitions and overlapping alternatives, on which plain
// backtracking runs out of steps (or depth) and answers "too complex".
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += unit;
  return out;
}

std::vector<HardCase> hard_cases() {
  const std::string out_pattern = "^([a-z0-9]+_?)*\\.dat$";
  // A long program too, whose automaton needs a state per count of a's.
  const std::string long_pattern = repeat("(a+)+", 200) + "b";
  return {
      // A false negative of the step cap: the file would be left out.
      {"(a+)+b|c", repeat('a', 17) + "c", 1, 17, 18},
      {"(a+)+b|c", repeat('a', 40) + "c", 1, 40, 41},
      {"(a+)+b", repeat('a', 30) + "cb", 0, 0, 0},
      {"(a+)+b", repeat('a', 30) + "b", 1, 0, 31},
      {"(a|aa)*(a|aa)*(a|aa)*b", repeat('a', 60) + "cb", 1, 61, 62},
      {"(a|aa)*(a|aa)*(a|aa)*c$", repeat('a', 60) + "cb", 0, 0, 0},
      {"^(a|a)*$", repeat('a', 40) + "b", 0, 0, 0},
      {"(x+x+)+y", repeat('x', 40), 0, 0, 0},
      {"((a*)*|b)*c", repeat('a', 30), 0, 0, 0},  // refused: empty operand
      {out_pattern, "data_3_result_checkpoint_00042.txt", 0, 0, 0},
      {out_pattern, "data_3_result_checkpoint_00042.dat", 1, 0, 34},
      {out_pattern, repeat('a', 4000) + "_" + repeat('b', 90) + ".txt", 0, 0, 0},
      {out_pattern, repeat('a', 4000) + "_" + repeat('b', 91) + ".dat", 1, 0, 4096},
      {"(ab|a)*c", repeat('a', 4094) + "xc", 1, 4095, 4096},
      {"(.*)*x", repeat('y', 4096), 0, 0, 0},  // refused: empty operand
      {"(.+)+x", repeat('y', 4096), 0, 0, 0},
      {"(([a-z])+.)+[A-Z]([a-z])+", repeat('a', 4096), 0, 0, 0},
      {"^(\\w+\\s?)*$", repeat('w', 2000) + " " + repeat('w', 2000) + "!", 0, 0, 0},
      {long_pattern, repeat('a', 4095) + "b", 1, 0, 4096},
      {long_pattern, "b" + repeat('a', 4095), 0, 0, 0},
  };
}

TEST(RegexpMatch, PathologicalPatternsGiveExactAnswers) {
  for (const HardCase& c : hard_cases()) {
    tag_regexp* re = nullptr;
    testing::internal::CaptureStderr();
    int compiled = re_comp_w(&re, c.pattern.c_str());
    testing::internal::GetCapturedStderr();
    if (compiled != 0) {
      EXPECT_EQ(compiled, RX_ERR_QUANTIFIER) << c.pattern;
      continue;
    }
    regmatch m[4];
    testing::internal::CaptureStderr();
    int r = re_exec_w(re, c.subject.c_str(), 4, m);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result) << c.pattern << " on " << c.subject.size() << " bytes";
    EXPECT_EQ(err, "") << c.pattern;
    if (r == 1 && c.result == 1) {
      EXPECT_EQ(m[0].start, c.start) << c.pattern;
      EXPECT_EQ(m[0].end, c.end) << c.pattern;
    }
    EXPECT_EQ(re_exec_w(re, c.subject.c_str(), 0, nullptr), c.result) << c.pattern;
    re_free(re);
  }
}

TEST(RegexpMatch, PlainBacktrackingGivesUpOnThePathologicalCases) {
  // What the cases above are guarding against: without the memory of
  // failures these searches end with an error, which reads as "no match".
  const char* patterns[] = {"(a+)+b|c", "(a|aa)*(a|aa)*(a|aa)*b"};
  const std::string subjects[] = {repeat('a', 25) + "c", repeat('a', 60) + "cb"};
  for (int i = 0; i < 2; i++) {
    tag_regexp* re = compile(patterns[i]);
    ASSERT_TRUE(re);
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_exec_plain_w(re, subjects[i].c_str(), 0, nullptr), RX_ERR_TOO_BIG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "REGEXP ERROR: match too complex\n");
    EXPECT_EQ(re_exec_w(re, subjects[i].c_str(), 0, nullptr), 1) << patterns[i];
    re_free(re);
  }
}

TEST(RegexpMatch, LongSubjectsRunWithoutRecursion) {
  // One loop iteration per character, far beyond any sensible C stack depth
  // for a recursive matcher; the records are those of the last iteration.
  tag_regexp* re = compile("^((a)(b)?)*c");
  ASSERT_TRUE(re);
  std::string subject = repeat('a', 100000) + "c";
  regmatch m[4];
  ASSERT_EQ(re_exec_w(re, subject.c_str(), 4, m), 1);
  EXPECT_EQ(m[0].end, 100001);
  EXPECT_EQ(m[1].start, 99999);
  EXPECT_EQ(m[2].start, 99999);
  EXPECT_EQ(m[3].start, -1);
  re_free(re);
}

TEST(RegexpMatch, SubjectsBeyondTheSizedRangeStayBounded) {
  // Far past any file name, where the bitmap would not fit its limit. The
  // automaton still finds the first start, so the records come cheaply...
  tag_regexp* re = compile("(a|aa)*(a|aa)*(a|aa)*b");
  ASSERT_TRUE(re);
  const int big = 4 << 20;
  std::string subject = repeat('a', big) + "cb";
  regmatch m[1];
  EXPECT_EQ(re_exec_w(re, subject.c_str(), 1, m), 1);
  EXPECT_EQ(m[0].start, big + 1);
  EXPECT_EQ(m[0].end, big + 2);
  re_free(re);
  // ...unless the pattern needs more states than its tables hold (the ten
  // characters after the last "a" are remembered): then the plain step
  // bound applies and the search ends with an error, not a hang.
  re = compile("(a|b)*a(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)c");
  ASSERT_TRUE(re);
  subject.clear();
  uint32_t seed = 12345;
  for (int i = 0; i < (3 << 20); i++) {
    seed = seed * 1103515245u + 12345u;
    subject += "ab"[(seed >> 16) & 1];
  }
  subject += "bbbbbbbbbbbc";  // and no match at the end either
  testing::internal::CaptureStderr();
  int r = re_exec_w(re, subject.c_str(), 0, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, RX_ERR_TOO_BIG);
  EXPECT_EQ(err, "REGEXP ERROR: match too complex\n");
  re_free(re);
}

// Every subject over the alphabet up to the given length.
std::vector<std::string> all_subjects(const std::string& alphabet, int max_len) {
  std::vector<std::string> out = {""};
  for (size_t from = 0; from < out.size(); from++) {
    if (static_cast<int>(out[from].size()) == max_len) continue;
    for (char ch : alphabet) out.push_back(out[from] + ch);
  }
  return out;
}

// The matcher's variants: its defaults, failures remembered from the first
// step, and the automaton asked at once (deciding alone when no records
// are wanted).
struct Variant {
  const char* name;
  long memo_after_steps;
  bool use_automaton;
  int count;
};
const Variant variants[] = {
    {"default", -1, true, 10},
    {"memory", 0, false, 10},
    {"automaton and memory", 0, true, 10},
    {"automaton alone", 0, true, 0},
};

int run_variant(const Variant& v, tag_regexp* re, const char* subject, regmatch* m) {
  if (v.memo_after_steps < 0) return re_exec_w(re, subject, v.count, m);
  return re_exec_tuned_w(re, subject, v.count, m, v.memo_after_steps, v.use_automaton);
}

TEST(RegexpMatch, SameRecordsAsPlainBacktracking) {
  // Where plain backtracking finishes, the answer and all ten records agree.
  const char* patterns[] = {
      "(a|ab)(c|bcd)(d*)", "(a*)(ab)*b", "(a+)+b|c",     "((a)|b)+",
      "(a|b)*(b)",         "^(a|ab)*c$", "(ab|a)(bc|c)", "(a*)*b",
      "((ab)*|c)+d",       "(a?)+b",     "(.)(.)\\2?",   "x(a|b|ab)*y",
      "(a|aa)*(a|aa)*c",   "\\<(b+|a)",  "(a)?(a)?(a)?a*$", "([ab]c?)+\\>",
      "a|b|(c)",           "(^a|b)+",    "(a+|b+)*c",    "(((a)))*b",
      "ab|ac|(ba)+$",      "a\\>|\\<b",  "[^a ]+c?$",    "(\\W|a)+b",
      "(a|b|)+",           "a.*c|b",     "^$|^a",        "\\s(ab*)?",
  };
  std::vector<std::string> subjects = all_subjects("abc ", 6);
  for (const char* p : patterns) {
    tag_regexp* re = nullptr;
    testing::internal::CaptureStderr();
    int compiled = re_comp_w(&re, p);
    testing::internal::GetCapturedStderr();
    if (compiled != 0) {
      EXPECT_EQ(compiled, RX_ERR_QUANTIFIER) << p;  // refused forms stay refused
      continue;
    }
    int compared = 0;
    for (const std::string& subj : subjects) {
      regmatch plain[10];
      for (regmatch& r : plain) r = regmatch{7, 7};  // what is left alone
      int rp = re_exec_plain_w(re, subj.c_str(), 10, plain);
      if (rp < 0) continue;
      compared++;
      for (const Variant& v : variants) {
        regmatch m[10];
        for (regmatch& r : m) r = regmatch{7, 7};
        ASSERT_EQ(run_variant(v, re, subj.c_str(), m), rp)
            << v.name << ": " << p << " on '" << subj << "'";
        for (int i = 0; i < v.count; i++) {
          ASSERT_EQ(m[i].start, plain[i].start) << v.name << ": " << p << " on '" << subj << "' " << i;
          ASSERT_EQ(m[i].end, plain[i].end) << v.name << ": " << p << " on '" << subj << "' " << i;
        }
      }
    }
    EXPECT_EQ(compared, static_cast<int>(subjects.size())) << p;
    re_free(re);
  }
}

TEST(RegexpMatch, AutomatonLeavesDamagedProgramsToTheSearch) {
  // An unknown opcode in the second alternative: every variant gives the
  // plain search's answer and report, which depend on whether the search
  // reaches the node.
  tag_regexp* re = compile("(ab|.c)");
  ASSERT_TRUE(re);
  unsigned char* any = nullptr;  // the "." node, just before the literal c
  for (int i = 1; i + 6 < re->program_size; i++) {
    unsigned char* p = re->program + i;
    if (p[0] == RX_ANY && p[3] == RX_LITERAL && p[6] == 'c') any = p;
  }
  ASSERT_TRUE(any);
  *any = 99;
  for (const char* subject : {"ab", "xxab", "xc", ""}) {
    testing::internal::CaptureStderr();
    int plain = re_exec_plain_w(re, subject, 0, nullptr);
    std::string plain_err = testing::internal::GetCapturedStderr();
    for (const Variant& v : variants) {
      regmatch m[10];
      testing::internal::CaptureStderr();
      EXPECT_EQ(run_variant(v, re, subject, m), plain) << v.name << " on " << subject;
      EXPECT_EQ(testing::internal::GetCapturedStderr(), plain_err) << v.name;
    }
  }
  // "ab" is found before the damaged node is reached; the others meet it.
  EXPECT_EQ(re_exec_w(re, "ab", 0, nullptr), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(re_exec_w(re, "xc", 0, nullptr), RX_ERR_INTERNAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "REGEXP ERROR: regexp corruption\n");
  re_free(re);
}

struct CompileErrorCase {
  std::string pattern;
  int code;
  const char* report;  // expected on stderr
};

TEST(RegexpCompile, ErrorsAndTheirReports) {
  const CompileErrorCase cases[] = {
      {"a\\", RX_ERR_ESCAPE, "REGEXP ERROR: trailing \\\n"},
      {"a**", RX_ERR_QUANTIFIER, "REGEXP ERROR: nested *?+\n"},
      {"a*?", RX_ERR_QUANTIFIER, "REGEXP ERROR: nested *?+\n"},
      {"(ab)+*", RX_ERR_QUANTIFIER, "REGEXP ERROR: nested *?+\n"},
      {"*a", RX_ERR_QUANTIFIER, "REGEXP ERROR: ?+* follows nothing\n"},
      {"a|+", RX_ERR_QUANTIFIER, "REGEXP ERROR: ?+* follows nothing\n"},
      {"(?)", RX_ERR_QUANTIFIER, "REGEXP ERROR: ?+* follows nothing\n"},
      {"(a*)*", RX_ERR_QUANTIFIER, "REGEXP ERROR: *+ operand could be empty\n"},
      {"(a|)+", RX_ERR_QUANTIFIER, "REGEXP ERROR: *+ operand could be empty\n"},
      {"()*", RX_ERR_QUANTIFIER, "REGEXP ERROR: *+ operand could be empty\n"},
      {"^*", RX_ERR_QUANTIFIER, "REGEXP ERROR: *+ operand could be empty\n"},
      {"[z-a]", RX_ERR_RANGE, "REGEXP ERROR: invalid [] range\n"},
      {"[abc", RX_ERR_BRACKET, "REGEXP ERROR: unmatched []\n"},
      {"[]", RX_ERR_BRACKET, "REGEXP ERROR: unmatched []\n"},
      {"(ab", RX_ERR_PAREN, "REGEXP ERROR: unterminated ()\n"},
      {"((a)", RX_ERR_PAREN, "REGEXP ERROR: unterminated ()\n"},
      {"ab)", RX_ERR_PAREN, "REGEXP ERROR: unmatched ()\n"},
      {std::string(33000, 'a'), RX_ERR_TOO_BIG, "REGEXP ERROR: regexp too big\n"},
      {std::string(100000, '(') + std::string(100000, ')'), RX_ERR_TOO_BIG,
       "REGEXP ERROR: regexp too big\n"},
  };
  for (const CompileErrorCase& c : cases) {
    tag_regexp* re = reinterpret_cast<tag_regexp*>(0x1);
    testing::internal::CaptureStderr();
    int retval = re_comp_w(&re, c.pattern.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(retval, c.code) << c.pattern.substr(0, 20);
    EXPECT_EQ(err, c.report) << c.pattern.substr(0, 20);
    EXPECT_EQ(re, reinterpret_cast<tag_regexp*>(0x1)) << "result untouched";
  }
}

TEST(RegexpCompile, AcceptedEdgeForms) {
  const char* accepted[] = {"(a)*", "a?", "(a*)?", "()", "\\<*", "[\x01-\xff]",
                            "a|", "|"};
  for (const char* p : accepted) {
    tag_regexp* re = compile(p);
    re_free(re);
  }
}

TEST(RegexpCompile, NullArguments) {
  struct Case {
    bool null_result;
    const char* pattern;
    const char* report;
  };
  const Case cases[] = {
      {true, "a", "REGEXP ERROR: Invalid out regexp pointer\n"},
      {false, nullptr, "REGEXP ERROR: Invalid expression\n"},
  };
  for (const Case& c : cases) {
    tag_regexp* re = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(re_comp_w(c.null_result ? nullptr : &re, c.pattern), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.report);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(re_exec_w(nullptr, "a", 0, nullptr), -1);
  EXPECT_EQ(re_nsubexp(nullptr), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "REGEXP ERROR: NULL argument to regexec\n"
            "REGEXP ERROR: NULL argument to re_nsubexp\n");
  re_free(nullptr);
}

TEST(RegexpCompile, DamagedProgramIsRefused) {
  tag_regexp* re = compile("abc");
  ASSERT_TRUE(re);
  re->program[0] = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(re_exec_w(re, "abc", 0, nullptr), -1);
  EXPECT_EQ(re_nsubexp(re), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "REGEXP ERROR: corrupted regexp\nREGEXP ERROR: corrupted regexp\n");
  re_free(re);
  // An unknown opcode in the branch's first node (after the check byte and
  // the three bytes of the top-level branch node).
  re = compile(".bc");
  ASSERT_TRUE(re);
  ASSERT_EQ(re->program[4], RX_ANY);
  re->program[4] = 99;
  testing::internal::CaptureStderr();
  EXPECT_EQ(re_exec_w(re, "abc", 0, nullptr), RX_ERR_INTERNAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "REGEXP ERROR: regexp corruption\n");
  re_free(re);
}

struct OptimisationCase {
  const char* pattern;
  char first_char;
  int anchored;
  const char* must;  // null: none
};

TEST(RegexpCompile, OptimisationData) {
  const OptimisationCase cases[] = {
      {"out", 'o', 0, nullptr},
      {"^out", 0, 1, nullptr},
      {"a|b", 0, 0, nullptr},
      {"a*bcd", 0, 0, "bcd"},
      {"x*ab.*cd", 0, 0, "cd"},  // the later one on equal length
      {"x*abc.*cd", 0, 0, "abc"},
      {"(a)+zz", 0, 0, "zz"},
      {".*\\.txt", 0, 0, "txt"},  // an escaped dot is a literal of its own
      {".*log", 0, 0, "log"},
      {"abc*", 'a', 0, nullptr},
  };
  for (const OptimisationCase& c : cases) {
    tag_regexp* re = compile(c.pattern);
    if (!re) continue;
    EXPECT_EQ(re->program[0], RX_MAGIC);
    EXPECT_EQ(re->first_char, c.first_char) << c.pattern;
    EXPECT_EQ(re->anchored, c.anchored) << c.pattern;
    if (c.must) {
      ASSERT_TRUE(re->must) << c.pattern;
      EXPECT_EQ(std::string(re->must, re->must_len), c.must) << c.pattern;
    } else {
      EXPECT_FALSE(re->must) << c.pattern;
    }
    re_free(re);
  }
}

TEST(RegexpError, Texts) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {0, "no errors detected"},
      {7, "no errors detected"},
      {-1, "invalid argument"},
      {-2, "regular expression too big"},
      {-3, "out of memory"},
      {-4, "parenteses () not balanced"},
      {-5, "invalid character range"},
      {-6, "brackets [] not balanced"},
      {-7, "quantifier operator invalid"},
      {-8, "invalid escape \\ sequence"},
      {-99, "internal error!"},
      {-50, "unknown error code (0x32)!"},
  };
  for (const Case& c : cases) {
    char buf[64];
    re_error(c.code, nullptr, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.text) << c.code;
  }
  char small[5];
  re_error(-3, nullptr, small, sizeof(small));
  EXPECT_STREQ(small, "out ");
}

TEST(RegexpSubstitute, Templates) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* templ;
    int result;
    const char* expected;  // when result is 1
  };
  const Case cases[] = {
      {"(\\w+)\\.(\\w+)", "stdout.txt", "\\2-\\1 &", 1, "txt-stdout stdout.txt"},
      {"o", "foo", "[\\\\\\&&]", 1, "[\\&o]"},
      {"o", "foo", "\\q", 1, "\\q"},
      {"(x)?o", "foo", "<\\1>", 1, "<>"},
      {"()o", "foo", "<\\1\\9>", 1, "<>"},
      {"z", "foo", "&", 0, nullptr},
  };
  for (const Case& c : cases) {
    tag_regexp* re = compile(c.pattern);
    if (!re) continue;
    char* out = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(re_sub_w(re, c.subject, c.templ, &out), c.result) << c.templ;
    if (c.result == 1) {
      ASSERT_TRUE(out);
      EXPECT_STREQ(out, c.expected);
      regmatch m[10];
      EXPECT_EQ(re_subcount_w(re, c.subject, c.templ, m),
                static_cast<int>(strlen(c.expected)) + 1);
      re_cfree(out);
    } else {
      EXPECT_EQ(out, nullptr);
    }
    re_free(re);
  }
}

TEST(RegexpSubstitute, BadArguments) {
  tag_regexp* re = compile("a");
  ASSERT_TRUE(re);
  regmatch m[10];
  char* out = nullptr;
  char dest[16];
  testing::internal::CaptureStderr();
  EXPECT_EQ(re_sub_w(nullptr, "a", "&", &out), -1);
  EXPECT_EQ(re_subcount_w(re, nullptr, "&", m), -1);
  EXPECT_EQ(re_dosub_w("a", nullptr, m, dest), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "REGEXP ERROR: NULL parameter to regsub\n"
            "REGEXP ERROR: NULL parameter to regsub\n"
            "REGEXP ERROR: NULL parameter to regsub\n");
  // Records that point past the subject's end come from another subject.
  m[0].start = 0;
  m[0].end = 10;
  testing::internal::CaptureStderr();
  EXPECT_EQ(re_dosub_w("abc", "&", m, dest), RX_ERR_INTERNAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "REGEXP ERROR: damaged match string\n");
  re->program[0] = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(re_sub_w(re, "a", "&", &out), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "REGEXP ERROR: damaged regexp\n");
  re_free(re);
}

}  // namespace
