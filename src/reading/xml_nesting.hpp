// A quick look at an XML document before a full XML parser reads it: the
// deepest nesting of its elements, counted from its markup alone.
//
// The scanner knows start tags (with their quoted attribute values, where
// '>' and "/>" may stand), end tags, empty-element tags, comments, CDATA
// sections and processing instructions.  Anything else that begins with
// "<!" (a document type declaration and what it may declare), a '<' inside
// a tag, or a document that does not begin as an ASCII-compatible one
// (optionally a UTF-8 byte order mark, then '<'; an XML declaration that
// names no encoding or UTF-8, US-ASCII or ISO-8859-1) makes it unsure.
//
// Where it is sure, the depth it counts up to any point of the document is
// the depth a conforming parser has reached there, for as far as the
// document is well-formed: elements inside comments, CDATA sections and
// attribute values are not counted, and nothing that closes an element is
// counted unless it does.  So a sure count within a limit means that a
// parser which stops at the first error never sees an element nested
// deeper.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

namespace Dornvex {
namespace reading {

class XmlNesting {
 public:
  // Feeds the next `size` bytes of the document.
  void feed(const char* data, std::size_t size) {
    if (head_.size() < kHead) head_.append(data, std::min(size, kHead - head_.size()));
    // no XML document in an encoding that the scanner reads holds a NUL
    if (std::memchr(data, '\0', size) != nullptr) unsure_ = true;
    const char* p = data;
    const char* end = data + size;
    while (p < end && !unsure_) {
      switch (state_) {
        case State::kStart:
          start(*p++);
          break;
        case State::kText:
          p = past(p, end, '<', State::kOpen);
          break;
        case State::kOpen:
          open(*p++);
          break;
        case State::kTag:
          tag(*p++);
          break;
        case State::kQuoted:  // slash_ is false here: tag() saw a quote last
          p = past(p, end, quote_, State::kTag);
          break;
        case State::kEndTag: {
          const char c = *p++;
          if (c == '<') unsure_ = true;
          if (c == '>') state_ = State::kText;
          break;
        }
        case State::kBang:
          bang(*p++);
          break;
        case State::kSection:
          section(*p++);
          break;
      }
    }
  }

  // True when the scanner is sure of its count (see above), which is then
  // max_depth().
  bool sure() const { return !unsure_ && state_ != State::kStart && declaration_ok(); }
  int max_depth() const { return max_depth_; }

 private:
  enum class State { kStart, kText, kOpen, kTag, kQuoted, kEndTag, kBang, kSection };
  static constexpr std::size_t kHead = 512;  // the first bytes, for the XML declaration

  // Just past the next `c` in [p, end), the state then `next`; `end` where
  // the chunk holds no `c` (the state stays).
  const char* past(const char* p, const char* end, char c, State next) {
    const void* at = std::memchr(p, c, static_cast<std::size_t>(end - p));
    if (at == nullptr) return end;
    state_ = next;
    return static_cast<const char*>(at) + 1;
  }

  // The first bytes: an optional UTF-8 byte order mark, then '<'.
  void start(char c) {
    static const char kBom[] = "\xEF\xBB\xBF";
    const auto b = static_cast<unsigned char>(c);
    if (bom_ < 3 && b == static_cast<unsigned char>(kBom[bom_]) && !any_) {
      ++bom_;
      return;
    }
    any_ = true;
    if ((bom_ != 0 && bom_ != 3) || c != '<') {
      unsure_ = true;  // a partial byte order mark, or text before the root
    } else {
      state_ = State::kOpen;
    }
  }

  void open(char c) {
    slash_ = false;
    if (c == '/') {
      --depth_;
      state_ = State::kEndTag;
    } else if (c == '!') {
      state_ = State::kBang;
      bang_.clear();
    } else if (c == '?') {
      enter("?>");
    } else if (c == '<') {
      unsure_ = true;
    } else {
      ++depth_;
      max_depth_ = std::max(max_depth_, depth_);
      state_ = State::kTag;
    }
  }

  void tag(char c) {
    if (c == '"' || c == '\'') {
      quote_ = c;
      state_ = State::kQuoted;
    } else if (c == '>') {
      if (slash_) --depth_;  // an empty-element tag
      state_ = State::kText;
    } else if (c == '<') {
      unsure_ = true;
    }
    slash_ = c == '/';
  }

  void enter(const char* terminator) {
    state_ = State::kSection;
    terminator_ = terminator;
    seen_ = 0;
  }

  // After "<!": a comment or a CDATA section; anything else is unsure.
  void bang(char c) {
    bang_.push_back(c);
    static const std::string kComment = "--";
    static const std::string kCdata = "[CDATA[";
    if (bang_ == kComment) {
      enter("-->");
    } else if (bang_ == kCdata) {
      enter("]]>");
    } else if (kComment.compare(0, bang_.size(), bang_) != 0 &&
               kCdata.compare(0, bang_.size(), bang_) != 0) {
      unsure_ = true;
    }
  }

  // Inside a comment, CDATA section or processing instruction: up to the
  // first occurrence of its terminator after the opening.
  void section(char c) {
    last_[0] = last_[1];
    last_[1] = last_[2];
    last_[2] = c;
    const std::size_t length = std::strlen(terminator_);
    if (++seen_ >= length && std::memcmp(last_ + 3 - length, terminator_, length) == 0)
      state_ = State::kText;
  }

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // The XML declaration, if the document has one, read as its pseudo-
  // attributes (name = quoted value, nothing else), names no encoding or
  // one of those the scanner reads as expat does.
  bool declaration_ok() const {
    std::size_t at = head_.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    if (head_.compare(at, 5, "<?xml") != 0) return true;  // no declaration
    at += 5;
    if (at >= head_.size() || !space(head_[at])) return false;  // <?xml-... : unsure
    for (;;) {
      while (at < head_.size() && space(head_[at])) ++at;
      if (head_.compare(at, 2, "?>") == 0) return true;
      const std::size_t name = at;
      while (at < head_.size() && std::isalpha(static_cast<unsigned char>(head_[at]))) ++at;
      const std::string key = head_.substr(name, at - name);
      while (at < head_.size() && space(head_[at])) ++at;
      if (key.empty() || at >= head_.size() || head_[at] != '=') return false;
      ++at;
      while (at < head_.size() && space(head_[at])) ++at;
      if (at >= head_.size() || (head_[at] != '"' && head_[at] != '\'')) return false;
      const std::size_t close = head_.find(head_[at], at + 1);
      if (close == std::string::npos) return false;
      std::string value = head_.substr(at + 1, close - at - 1);
      at = close + 1;
      if (key != "encoding") continue;
      for (char& ch : value) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (value != "utf-8" && value != "us-ascii" && value != "iso-8859-1") return false;
    }
  }

  State state_ = State::kStart;
  bool unsure_ = false;
  bool any_ = false;
  int bom_ = 0;
  int depth_ = 0;
  int max_depth_ = 0;
  bool slash_ = false;
  char quote_ = '"';
  std::string bang_;
  const char* terminator_ = "-->";
  char last_[3] = {0, 0, 0};
  std::size_t seen_ = 0;
  std::string head_;  // the document's first bytes
};

}  // namespace reading
}  // namespace Dornvex
