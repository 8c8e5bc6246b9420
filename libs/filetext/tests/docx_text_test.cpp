#include <gtest/gtest.h>

#include <string>

#include "allocation_count.hpp"
#include "fixtures.hpp"
#include "qvnimbrel/filetext/filetext.hpp"
#include "readers.hpp"
#include "zip_builder.hpp"

namespace qvn::filetext {
namespace {

TEST(DocxBody, ParagraphsRunsAndEntities) {
  const struct {
    const char* xml;
    const char* text;
  } cases[] = {
      // Runs join without a separator; empty paragraphs add no line.
      {"<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r></w:p><w:p></w:p>"
       "<w:p w:rsidR=\"1\"><w:t xml:space=\"preserve\">World</w:t></w:p>",
       "Hello\nWorld"},
      // One pass over the five entities; numeric references stay.
      {"<w:p><w:t>A &amp;amp; B</w:t></w:p>", "A &amp; B"},
      {"<w:p><w:t>&amp;lt;</w:t></w:p>", "&lt;"},
      {"<w:p><w:t>&lt;tag&gt; &quot;q&quot; &apos;s&apos; &#65; &nbsp; &</w:t></w:p>",
       "<tag> \"q\" 's' &#65; &nbsp; &"},
      // Only the run-text tag opens a run: never <w:tab/>, <w:tbl>, <w:tc>, <w:tr>, <w:t/>.
      {"<w:p><w:t>Name:</w:t><w:tab/><w:t>Alice</w:t></w:p>", "Name:Alice"},
      {"<w:tbl><w:tr><w:tc><w:p><w:t>cell</w:t></w:p></w:tc></w:tr></w:tbl>", "cell"},
      {"<w:p><w:t/><w:t>x</w:t></w:p>", "x"},
      {"<w:p><w:t\n xml:space=\"preserve\">nl</w:t></w:p>", "nl"},
      // Text before the first paragraph start is a piece too.
      {"<w:t>lead</w:t><w:p><w:t>p</w:t></w:p>", "lead\np"},
      // An unclosed run ends the piece; what came before it stays.
      {"<w:p><w:t>kept</w:t><w:t>lost</w:p><w:p><w:t>next</w:t></w:p>", "kept\nnext"},
      {"<w:p><w:t", ""},
      // Only "<w:p>" and "<w:p " start a paragraph, not "<w:pPr>" or "<w:p" and a tab.
      {"<w:p><w:t>a</w:t><w:pPr/><w:t>b</w:t><w:p\t><w:t>c</w:t><w:p ><w:t>d</w:t><w:p", "abc\nd"},
      // Invalid UTF-8 in a run becomes U+FFFD.
      {"<w:p><w:t>a\xFF\xFE"
       "b</w:t></w:p>",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(docx_body_text(c.xml), c.text) << c.xml;
}

// A body of millions of empty paragraphs costs no memory beyond its own bytes.
TEST(DocxBody, EmptyParagraphsAllocateNothingEach) {
  const std::string body = testing::repeated("<w:p>", 8 << 20) + "<w:p ><w:t>end</w:t>";
  const testing::AllocationCount allocated;
  EXPECT_EQ(docx_body_text(body), "end");
  EXPECT_LT(allocated.bytes(), 64u << 10);
}

TEST(Docx, BrokenArchivesAreUnreadable) {
  const std::string hello = testing::fixture("hello.docx");
  const std::string no_document = testing::fixture("rows.xlsx");
  for (const std::string& bytes :
       {std::string("not a zip"), no_document, hello.substr(0, hello.size() / 2),
        hello.substr(0, hello.size() - 1), std::string("PK\x03\x04", 4)}) {
    const FileText result = extract_file_text("doc.docx", bytes);
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.status, TextStatus::unreadable);
  }
  // An entry marked as encrypted is not read.
  std::string encrypted = hello;
  for (const char* header : {"PK\x03\x04", "PK\x01\x02"}) {
    for (std::size_t at = encrypted.find(header); at != std::string::npos;
         at = encrypted.find(header, at + 4)) {
      encrypted[at + (header[2] == '\x03' ? 6 : 8)] |= 1;
    }
  }
  EXPECT_EQ(extract_file_text("doc.docx", encrypted).status, TextStatus::unreadable);
  // A flipped byte inside the compressed entry fails its checksum.
  std::string corrupt = hello;
  corrupt[corrupt.find("word/document.xml") + 30] ^= 0x55;
  EXPECT_FALSE(extract_file_text("doc.docx", corrupt).fully_read());
}

// Readers disagree on which of two entries of one name counts (the first or the last), so
// an archive that holds a name twice is refused rather than read in part.
TEST(Docx, DuplicateEntryNamesAreUnreadable) {
  const std::string benign = "<w:p><w:t>benign</w:t></w:p>";
  const std::string secret = "<w:p><w:t>SECRET</w:t></w:p>";
  const std::string distinct = testing::zip_archive(
      {{"word/document.xml", benign}, {"word/documenX.xml", secret}, {"word/settings.xml", "x"}});
  FileText result = extract_file_text("d.docx", distinct);
  EXPECT_EQ(result.text, "benign");
  EXPECT_EQ(result.status, TextStatus::read);

  for (const std::string& bytes :
       {testing::renamed(distinct, "word/documenX.xml", "word/document.xml"),
        testing::renamed(distinct, "word/settings.xml", "word/documenX.xml")}) {
    result = extract_file_text("d.docx", bytes);
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(result.status, TextStatus::unreadable);
  }
}

}  // namespace
}  // namespace qvn::filetext
