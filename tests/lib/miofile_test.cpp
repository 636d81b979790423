// Character streams over files and memory, and the in-memory output file.
#include "miofile.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "decimal_comma_locale.h"
#include "error_numbers.h"
#include "test_util.h"

namespace {

// Checks two stream classes: one reads characters or lines from a string or a FILE and prints to a
// buffer, a FILE or an MFILE, while the other, MFILE, gathers output in memory. The init call
// chooses where a MIOFILE reads or writes and must come before its first use. An MFILE keeps its
// text in a growing heap buffer until it is flushed, closed or handed over by get_buf. Several
// tests put the same input through both kinds of source, because the results differ.
TEST(Miofile, MemoryReadWidensSignedBytes) {
    MIOFILE mf;
    mf.init_buf_read("a\x80\xFF");
    EXPECT_EQ(mf._getc(), 'a');
    // The byte passes through a signed char: 0x80 is 128 - 256 = -128.
    EXPECT_EQ(mf._getc(), -128);
    EXPECT_EQ(mf._getc(), -1);   // 0xFF reads as the end
    MIOFILE end;
    end.init_buf_read("x");
    EXPECT_EQ(end._getc(), 'x');
    EXPECT_EQ(end._getc(), -1);
    EXPECT_EQ(end._getc(), -1);   // stays at the end
    EXPECT_EQ(end._ungetc('q'), 'q');
    EXPECT_EQ(end._getc(), 'x');  // memory push-back moves back, stores nothing
}

TEST(Miofile, FileReadAndPushBack) {
    FILE* f = tmpfile();
    fputs("a\xFF", f);
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    EXPECT_EQ(mf._getc(), 'a');
    EXPECT_EQ(mf._ungetc('z'), 'z');
    EXPECT_EQ(mf._getc(), 'z');
    // From a file the same byte arrives as 255, distinct from the -1 of the end.
    EXPECT_EQ(mf._getc(), 0xFF);
    EXPECT_FALSE(mf.eof());
    EXPECT_EQ(mf._getc(), -1);
    // As in stdio, the end is reported only after a read has run into it.
    EXPECT_TRUE(mf.eof());
    fclose(f);
    MIOFILE mem;
    mem.init_buf_read("abc");
    EXPECT_TRUE(mem.eof());   // memory streams always report the end
}

TEST(Miofile, MemoryFgets) {
    MIOFILE mf;
    mf.init_buf_read("one\nlonger line\nlast without newline");
    char buf[8];
    ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "one\n");
    ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "longer ");   // the rest of an over-long line is dropped
    // The rest "line\n" was thrown away, so this call starts at the last line. Without a newline,
    // a memory stream does not return it.
    EXPECT_EQ(mf.fgets(buf, sizeof(buf)), nullptr);
}

TEST(Miofile, FileFgetsKeepsLastLine) {
    FILE* f = tmpfile();
    fputs("one\nlast", f);
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    char buf[16];
    ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
    ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
    // Unlike a memory stream, a file returns a last line that has no newline.
    EXPECT_STREQ(buf, "last");
    fclose(f);
}

TEST(Miofile, PrintfToBufferIsCutAndTerminated) {
    char buf[10];
    // Filled so that any terminator found later was written by the stream.
    memset(buf, '#', sizeof(buf));
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    EXPECT_EQ(buf[0], 0);
    mf.printf("<%s>", "ab");
    mf.printf("%d", 12345);
    // Nine characters and the terminator fill the ten bytes exactly, so the next printf adds
    // nothing.
    EXPECT_STREQ(buf, "<ab>12345");
    mf.printf("more");
    EXPECT_STREQ(buf, "<ab>12345");
}

TEST(Miofile, PrintfPrefersMfileThenFile) {
    FILE* f = tmpfile();
    MFILE m;
    MIOFILE mf;
    mf.init_file(f);
    mf.printf("to file %d\n", 1);
    // The same object now has both targets set in turn, and the later output goes to memory only.
    mf.init_mfile(&m);
    mf.printf("to memory %d\n", 2);
    EXPECT_STREQ(m.data, "to memory 2\n");
    rewind(f);
    char line[64];
    ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "to file 1\n");
    fclose(f);
}

TEST(Miofile, PrintfFormatsNumbersInTheCConventionsInEveryMode) {
    DecimalCommaLocale comma;
    SKIP_WITHOUT_DECIMAL_COMMA(comma);
    const char* expected = "<r>2.500000e-01</r><f>123456.500000</f><g>0.10000000000000001</g>";
    // One set of calls serves all three modes, so they are held to the same text with decimal
    // points.
    auto record = [](MIOFILE& mf) {
        mf.printf("<r>%e</r>", 0.25);
        mf.printf("<f>%f</f><g>%.17g</g>", 123456.5, 0.1);
    };

    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    MIOFILE to_file;
    to_file.init_file(f);
    record(to_file);
    rewind(f);
    char line[128] = {0};
    ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
    fclose(f);
    EXPECT_STREQ(line, expected);

    char buf[128];
    MIOFILE to_buf;
    to_buf.init_buf_write(buf, sizeof(buf));
    record(to_buf);
    EXPECT_STREQ(buf, expected);

    MFILE m;
    MIOFILE to_mfile;
    to_mfile.init_mfile(&m);
    record(to_mfile);
    EXPECT_STREQ(m.data, expected);
    m.printf("<h>%.02f</h>", 8.0);
    EXPECT_EQ(std::string(m.data), std::string(expected) + "<h>8.00</h>");
}

TEST(Mfile, GathersAndWritesOnFlush) {
    TempDir dir;
    std::string path = dir.file("out.xml");
    MFILE m;
    ASSERT_EQ(m.open(path.c_str(), "w"), 0);
    EXPECT_EQ(m.printf("<a>%d</a>\n", 7), 9);
    EXPECT_EQ(m.puts("xy"), 2);
    EXPECT_EQ(m._putchar('z'), 'z');
    // Returns the number of items, not bytes: 3 items of 2 bytes append "012345".
    EXPECT_EQ(m.write("0123456789", 2, 3), 3u);
    // 9 + 2 + 1 + 6 characters.
    EXPECT_EQ(m.data_len, 18);
    EXPECT_EQ(read_file(path), "");   // nothing written before the flush
    EXPECT_EQ(m.flush(), 0);
    EXPECT_EQ(m.data_len, 0);
    // The flush empties the buffer, but the position in the file stays at 18.
    EXPECT_EQ(m.tell(), 18);
    m.puts("tail");
    // Closing writes what is still gathered, here "tail".
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.tell(), -1);
    EXPECT_EQ(read_file(path), "<a>7</a>\nxyz012345tail");
}

TEST(Mfile, GrowsPastInitialSize) {
    MFILE m;
    std::string chunk(1000, 'q');
    for (int i = 0; i < 200; i++) m.puts(chunk.c_str());
    EXPECT_EQ(m.data_len, 200000);
    EXPECT_EQ(strlen(m.data), 200000u);
    char* buf = nullptr;
    int len = 0;
    // Hands the buffer over: the MFILE is left empty and the caller must free() it.
    m.get_buf(buf, len);
    EXPECT_EQ(len, 200000);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.data_len, 0);
    free(buf);
    m.puts("again");   // the next append allocates anew
    EXPECT_STREQ(m.data, "again");
}

TEST(Mfile, OverlongFormatIsRefused) {
    MFILE m;
    std::string big(100000, 'b');
    testing::internal::CaptureStderr();
    EXPECT_EQ(m.printf("%s", big.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ERROR: buffer too small in MFILE::vprintf()\n"
                   "ERROR: format: %s\n"
                   "ERROR: k=100000, BUFSIZE=100000\n");
    EXPECT_EQ(m.data_len, 0);
    // With its terminator, 99999 characters is the longest output that fits 100000 bytes. A
    // refused one appends nothing.
    EXPECT_EQ(m.printf("%s", big.substr(1).c_str()), 99999);
}

TEST(Mfile, OpenFailure) {
    TempDir dir;
    MFILE m;
    EXPECT_EQ(m.open(dir.file("no/such/dir/x").c_str(), "w"), ERR_FOPEN_FAILED);
}

TEST(Mfile, FlushReportsShortWrite) {
    FILE* full = fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "no /dev/full";
    // Writes to this device fail for lack of space. Unbuffered, the error appears in the write
    // itself and not at a later close.
    setvbuf(full, nullptr, _IONBF, 0);
    MFILE m;
    m.file = full;
    m.puts("data");
    EXPECT_EQ(m.flush(), ERR_FWRITE_FAILED);
    // The text is dropped even though the write failed, so another flush would not repeat it.
    EXPECT_EQ(m.data_len, 0);
    m.close();
}

}  // namespace
