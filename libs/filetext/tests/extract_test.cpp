/*
 * Exercises extract_file_text end to end. It covers fixtures of each kind, plain-text decoding,
 * empty input, unsupported names, the per-kind input caps, truncated and random bytes, and
 * concurrent calls. Each test checks both the text and the TextStatus, because empty text can mean
 * read, unreadable, over_cap or unsupported. Upper-case extensions are expected to select the same
 * reader as lower-case ones.
 */
#include "qvnimbrel/filetext/filetext.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"

namespace qvn::filetext {
namespace {

// .xlsm is read like .xlsx. The workbook text joins cells with tabs and rows with newlines, leaves
// an empty cell as nothing between two tabs, and shows booleans as True and error values as
// written.
TEST(ExtractFileText, FixturesByKind) {
  const struct {
    const char* name;
    const char* fixture;
    std::string text;
  } cases[] = {
      {"hello.docx", "hello.docx", "Hello\nWorld"},
      {"REPORT.DOCX", "entities.docx", "A &amp; B <tag> &#65;"},
      {"tab.docx", "tab.docx", "Name:Alice\ncell"},
      {"rows.xlsx", "rows.xlsx", "a\tb\tc\nd\t\t2.5\n3\tTrue\t#DIV/0!\nsecond"},
      {"rows.XLSM", "rows.xlsx", "a\tb\tc\nd\t\t2.5\n3\tTrue\t#DIV/0!\nsecond"},
  };
  for (const auto& c : cases) {
    const FileText result = extract_file_text(c.name, testing::fixture(c.fixture));
    EXPECT_EQ(result.text, c.text) << c.name;
    EXPECT_EQ(result.status, TextStatus::read) << c.name;
  }
}

TEST(ExtractFileText, PdfPagesInOrder) {
  const FileText result = extract_file_text("two.pdf", testing::fixture("two.pdf"));
  EXPECT_EQ(result.status, TextStatus::read);
  const auto one = result.text.find("Hello page one");
  const auto two = result.text.find("card 4111 1111 1111 1111");
  ASSERT_NE(one, std::string::npos) << result.text;
  ASSERT_NE(two, std::string::npos) << result.text;
  // The order of the two phrases shows that pages come out in sequence, and the next check
  // requires a newline somewhere after the first phrase.
  EXPECT_LT(one, two);
  EXPECT_NE(result.text.find('\n', one), std::string::npos);
}

TEST(ExtractFileText, PlainTextIsLossyUtf8) {
  EXPECT_EQ(extract_file_text("notes.TXT", "hello").text, "hello");
  const std::string fffd = "\xEF\xBF\xBD";
  // Each case runs under every listed extension. A truncated but valid prefix collapses to one
  // U+FFFD. Overlong, surrogate and past-U+10FFFF forms replace each byte on its own, and NUL
  // bytes pass through.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xE2\x82", fffd},  // truncated sequence: one replacement
      {"\xE2\x82"
       "A",
       fffd + "A"},
      {"\xF0\x9F\x98", fffd},
      {"\xC0\xAF", fffd + fffd},             // overlong: each byte on its own
      {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"a.md", "b.markdown", "c.csv", "d.tsv", "e.log", "f.json", "g.yaml",
                             "h.yml", "i.text", "j.txt"}) {
      const FileText result = extract_file_text(name, c.in);
      EXPECT_EQ(result.text, c.out) << name;
      EXPECT_EQ(result.status, TextStatus::read);
    }
  }
}

TEST(ExtractFileText, EmptyBytesAndOtherKinds) {
  // Empty bytes count as read with empty text for any name, even one such as photo.png that is
  // otherwise unsupported.
  for (const char* name : {"report.pdf", "a.docx", "b.xlsx", "c.txt", "photo.png", "x"}) {
    const FileText result = extract_file_text(name, "");
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.status, TextStatus::read) << name;
  }
  // With content present, a bare "txt", a compressed ".txt.gz" or a missing extension is
  // unsupported.
  for (const char* name : {"photo.png", "script.py", "slides.pptx", "old.xls", "txt", "a.txt.gz",
                           "IMG.JPEG", "noext"}) {
    const FileText result = extract_file_text(name, "hello");
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.status, TextStatus::unsupported) << name;
  }
}

TEST(ExtractFileText, CapsAreOnTheInputBytes) {
  // The caps of the real run, and smaller ones (each its own, so a kind that took another's
  // cap shows) that the cases reach without hundreds of MiB.
  const FileTextCaps real;
  EXPECT_EQ(real.text, kTextCap);
  EXPECT_EQ(real.pdf, kPdfCap);
  EXPECT_EQ(real.document, kDocumentCap);
  EXPECT_EQ(real.workbook, kWorkbookCap);
  const FileTextCaps caps{.text = 1000, .pdf = 2000, .document = 500, .workbook = 700};

  std::string text(caps.text, 'a');
  FileText result = extract_file_text("cap.txt", text, caps);
  EXPECT_EQ(result.status, TextStatus::read);
  EXPECT_EQ(result.text.size(), caps.text);
  // 1000 bytes are read in full, but 1001 give over_cap with no text at all, not a truncated
  // prefix.
  text.push_back('a');
  result = extract_file_text("cap.txt", text, caps);
  EXPECT_EQ(result.status, TextStatus::over_cap);
  EXPECT_EQ(result.text, "");

  // At the cap the reader runs (and finds no document); one byte over, it does not.
  const auto status = [&](const char* name, std::uint64_t size) {
    return extract_file_text(name, std::string(size, ' '), caps).status;
  };
  // Spaces are neither a PDF nor a ZIP, so unreadable shows the reader ran. Because the caps are
  // distinct, a PDF checked against the document cap of 500 would fail here.
  EXPECT_EQ(status("a.pdf", caps.pdf), TextStatus::unreadable);
  EXPECT_EQ(status("a.pdf", caps.pdf + 1), TextStatus::over_cap);
  EXPECT_EQ(status("a.docx", caps.document), TextStatus::unreadable);
  EXPECT_EQ(status("a.docx", caps.document + 1), TextStatus::over_cap);
  EXPECT_EQ(status("a.xlsx", caps.workbook), TextStatus::unreadable);
  EXPECT_EQ(status("a.xlsx", caps.workbook + 1), TextStatus::over_cap);
}

// Every prefix of each fixture, and random bytes, under every reader: never a crash, and a
// broken archive never passes for a file without text.
TEST(ExtractFileText, TruncatedAndRandomInputs) {
  for (const char* name : {"hello.docx", "rows.xlsx", "features.xlsx", "two.pdf"}) {
    const std::string bytes = testing::fixture(name);
    // Only the ZIP kinds must reject every truncation. A PDF prefix may still yield text, so it is
    // run for crashes only.
    const bool zip = std::string(name).find(".pdf") == std::string::npos;
    for (std::size_t n = 1; n < bytes.size(); ++n) {
      const FileText result = extract_file_text(name, bytes.substr(0, n));
      if (zip) {
        EXPECT_EQ(result.status, TextStatus::unreadable) << name << " " << n;
        EXPECT_EQ(result.text, "") << name << " " << n;
      }
    }
  }
  // The fixed seed 7 makes the inputs the same on every run. Each buffer of 1 to 4096 bytes is
  // also tried behind a PDF header and a ZIP local-header signature, so it begins like each kind.
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    std::string bytes(random() % 4096 + 1, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    for (const char* name : {"r.pdf", "r.docx", "r.xlsx"}) {
      for (const std::string& prefix :
           {std::string(), std::string("%PDF-1.4\n"), std::string("PK\x03\x04", 4)}) {
        const FileText result = extract_file_text(name, prefix + bytes);
        EXPECT_EQ(result.status, TextStatus::unreadable) << name;
        EXPECT_EQ(result.text, "");
      }
    }
  }
}

// Calls from several threads at once share nothing.
TEST(ExtractFileText, ConcurrentCallsAgree) {
  const std::string pdf = testing::fixture("two.pdf");
  const std::string docx = testing::fixture("hello.docx");
  const std::string xlsx = testing::fixture("features.xlsx");
  // The reference texts come from single-threaded calls made first. Each thread then counts
  // mismatches in its own slot of wrong, so no counter is written by two threads.
  const std::string pdf_text = extract_file_text("a.pdf", pdf).text;
  const std::string xlsx_text = extract_file_text("a.xlsx", xlsx).text;
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (extract_file_text("a.pdf", pdf).text != pdf_text) ++wrong[t];
        if (extract_file_text("a.docx", docx).text != "Hello\nWorld") ++wrong[t];
        if (extract_file_text("a.xlsx", xlsx).text != xlsx_text) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace qvn::filetext
