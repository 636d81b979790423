// Headless chromium for the tests of what nuvix draws (the run's page, the documents' pictures):
// where it is installed, a page is laid out by a real browser and the boxes of its SVG text read
// back. The measuring script is the test's own, added to a copy of the page.
#ifndef NUVIX_TEST_BROWSER_H
#define NUVIX_TEST_BROWSER_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_util.h"

// chromium's path from $PATH, or "" when it is not installed.
inline std::string chromium_path() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start < dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/chromium";
    if (colon > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

// Runs chromium headless on a page (a path) with extra arguments; its standard output into
// out. False when it failed or did not end within a minute (it is then killed).
inline bool run_chromium(const std::string& chromium, const std::vector<std::string>& extra,
                         const std::string& page, const TempDir& dir, std::string& out) {
  std::string profile = dir.file("profile");
  mkdir(profile.c_str(), 0700);
  std::vector<std::string> args{chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--user-data-dir=" + profile};
  // Its sandbox refuses to start as root.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(page);  // a path, not a URL: the browser encodes blanks and the like itself
  std::string out_file = dir.file("chromium.out");
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open("/dev/null", O_RDWR);
    if (o < 0 || n < 0) _exit(126);
    dup2(n, 0);
    dup2(o, 1);
    dup2(n, 2);
    setenv("HOME", profile.c_str(), 1);  // nothing written into the user's own home
    setpgid(0, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60, 0.05);
  kill(-pid, SIGKILL);  // the browser when it hung, and helpers of its own that outlived it
  if (!ended) waitpid(pid, &status, 0);
  out = read_file(out_file);
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct TEXT_BOX {
  double left, top, right, bottom;  // CSS pixels, as laid out
  std::string text;
};

// The boxes of every <text> of the SVG in html (a page, or a bare SVG, which is put into one).
inline bool text_boxes(const std::string& chromium, const std::string& html, const TempDir& dir,
                       std::vector<TEXT_BOX>& boxes) {
  const char* measure =
      "<script>var rows = [];"
      "document.querySelectorAll('svg text').forEach(function (t) {"
      "  var r = t.getBoundingClientRect();"
      "  rows.push([r.left, r.top, r.right, r.bottom, t.textContent].join('|')); });"
      "var pre = document.createElement('pre'); pre.id = 'boxes'; pre.textContent = rows.join('\\n');"
      "document.body.appendChild(pre);</script>";
  std::string page = html;
  size_t body_end = page.rfind("</body>");
  if (body_end == std::string::npos) {
    page = "<!DOCTYPE html><html><body style=\"margin:0\">" + page + measure + "</body></html>";
  } else {
    page.insert(body_end, measure);
  }
  std::string path = dir.file("measure.html");
  std::string out;
  if (!write_file(path, page) || !run_chromium(chromium, {"--dump-dom"}, path, dir, out)) return false;
  const std::string open = "<pre id=\"boxes\">";
  size_t a = out.rfind(open);
  if (a == std::string::npos) return false;
  a += open.size();
  std::string rows = out.substr(a, out.find("</pre>", a) - a);
  boxes.clear();
  size_t start = 0;
  while (start < rows.size()) {
    size_t nl = rows.find('\n', start);
    if (nl == std::string::npos) nl = rows.size();
    TEXT_BOX b;
    char text[256] = "";
    if (sscanf(rows.substr(start, nl - start).c_str(), "%lf|%lf|%lf|%lf|%255[^\n]", &b.left, &b.top, &b.right,
               &b.bottom, text) >= 4) {
      b.text = text;
      boxes.push_back(b);
    }
    start = nl + 1;
  }
  return true;
}

// No two boxes cover each other (half a pixel of anti-aliasing allowed), and none is empty.
inline void expect_no_overlap(const std::vector<TEXT_BOX>& boxes) {
  const double slack = 0.5;
  for (size_t i = 0; i < boxes.size(); i++) {
    EXPECT_GT(boxes[i].right - boxes[i].left, 0) << boxes[i].text;
    for (size_t j = i + 1; j < boxes.size(); j++) {
      const TEXT_BOX& p = boxes[i];
      const TEXT_BOX& q = boxes[j];
      bool overlap = p.left < q.right - slack && q.left < p.right - slack && p.top < q.bottom - slack &&
                     q.top < p.bottom - slack;
      EXPECT_FALSE(overlap) << "\"" << p.text << "\" and \"" << q.text << "\"";
    }
  }
}

#endif
