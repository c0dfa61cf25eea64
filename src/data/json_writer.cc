/*
 * Turns a node tree into JSON text, appended to the caller's string. AppendJson starts a Writer at
 * the root's Target; the Writer walks the tree depth first with its own stack of open containers
 * instead of recursing into children. Open writes a scalar whole or pushes a non-empty container,
 * and the loop in Write then takes one child, or one closing bracket, per turn. The form is fixed
 * for the whole walk and decides line breaks, escaping and date style.
 */
#include "data/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "foundation/base64.h"
#include "foundation/json_escape.h"
#include "foundation/time_value.h"

namespace gnss::json {
namespace {

// A container whose opening bracket is written but not its closing one; `next` is the index of the
// child to write next, and equals the node's size when only the bracket is left.
struct WriteFrame {
  Node* node;
  uint32_t next;
};

class Writer {
 public:
  Writer(std::string& out, Form form)
      : out_(out),
        form_(form),
        multiline_(form == Form::kMessage || form == Form::kText),
        dates_as_ms_(form == Form::kReply || form == Form::kMessage) {}

  void Write(Node* root) {
    if (!Open(root)) return;
    while (!stack_.empty()) {
      WriteFrame& f = stack_.back();
      Node* n = f.node;
      if (f.next == n->size) {
        // The bracket lines up with the line that opened the container, so its own frame is not
        // counted: the root closes at depth 0, its children stand at depth 1.
        const size_t depth = stack_.size() - 1;
        stack_.pop_back();
        if (multiline_) NewLine(depth);
        out_.push_back(n->kind == Kind::kObject ? '}' : ']');
        continue;
      }
      // Advanced before the child is opened, since a push may move the frames and leave `f`
      // dangling.
      const uint32_t i = f.next++;
      if (i > 0) out_.push_back(',');
      if (multiline_) NewLine(stack_.size());
      Node* child;
      if (n->kind == Kind::kObject) {
        const Member& m = n->members[i];
        out_.push_back('"');
        // Raw keys go out as they stand; escaping them here would double their backslashes.
        if (n->flags & kRawKeys) {
          out_.append(m.key, m.key_len);
        } else {
          AppendTextBody(std::string_view(m.key, m.key_len));
        }
        out_.append("\":", 2);
        child = m.value;
      } else {
        child = n->slots[i];
      }
      Open(Target(child));  // may push; `f` is not used after this
    }
  }

 private:
  void NewLine(size_t depth) {
    out_.append("\r\n", 2);
    out_.append(depth * 2, ' ');
  }

  void AppendTextBody(std::string_view text) {
    if (form_ == Form::kPlain) {
      out_.append(text);
    } else {
      AppendJsonEscaped(out_, text, form_ == Form::kReply ? JsonNonAscii::kEscape : JsonNonAscii::kUtf8);
    }
  }

  // Writes a scalar, or the opening of a container (pushed when not empty).
  // Returns whether anything is left to write for it.
  bool Open(Node* n) {
    if (n == nullptr) {
      out_.append("null", 4);
      return false;
    }
    switch (n->kind) {
      case Kind::kObject:
      case Kind::kArray: {
        const bool obj = n->kind == Kind::kObject;
        // Must come before the push: Write reads the keys from the members as soon as the frame is
        // on the stack.
        if (obj && form_ == Form::kPlain) DecodeKeys(*n);
        out_.push_back(obj ? '{' : '[');
        if (n->size == 0) {
          if (multiline_) {
            // An empty container keeps a blank line inside. It was never pushed, so the stack size
            // is already its bracket's depth: directly under the root, two blanks.
            out_.append("\r\n\r\n", 4);
            out_.append(stack_.size() * 2, ' ');
          }
          out_.push_back(obj ? '}' : ']');
          return false;
        }
        stack_.push_back(WriteFrame{n, 0});
        return true;
      }
      case Kind::kNull:
        out_.append("null", 4);
        return false;
      case Kind::kTrue:
        out_.append("true", 4);
        return false;
      case Kind::kFalse:
        out_.append("false", 5);
        return false;
      case Kind::kInt: {
        // A signed 64-bit integer needs at most 20 characters; to_chars adds no terminator, so
        // `r.ptr` marks the end.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof(buf), n->i);
        out_.append(buf, r.ptr);
        return false;
      }
      case Kind::kFloat32:
      case Kind::kFloat64: {
        // Widened first, so the digits are those of the double: a float 0.1 is written
        // 0.10000000149011612.
        double v = n->kind == Kind::kFloat32 ? static_cast<double>(n->f) : n->d;
        if (!std::isfinite(v)) {
          out_.append("null", 4);
        } else {
          AppendFloatText(out_, v);
        }
        return false;
      }
      case Kind::kRawText:
        out_.push_back('"');
        out_.append(n->text, n->size);
        out_.push_back('"');
        return false;
      case Kind::kText:
        out_.push_back('"');
        AppendTextBody(TextOf(*n));
        out_.push_back('"');
        return false;
      case Kind::kDate: {
        out_.push_back('"');
        if (dates_as_ms_) {
          char buf[24];
          // Milliseconds are lost even in this form: 1500 gives /Date(1000)/ and -1 gives
          // /Date(-1000)/.
          auto r = std::to_chars(buf, buf + sizeof(buf), DateSeconds(*n) * 1000);
          out_.append("/Date(", 6);
          out_.append(buf, r.ptr);
          out_.append(")/", 2);
        } else {
          AppendLocalDateTime(out_, DateSeconds(*n));
        }
        out_.push_back('"');
        return false;
      }
      case Kind::kBinary:
        out_.push_back('"');
        AppendBase64(out_, TextOf(*n));
        out_.push_back('"');
        return false;
      case Kind::kLink:
        // The result is passed on, so a link to a non-empty container counts as pushed; a null
        // target is written as null.
        return Open(n->link->target);
    }
    return false;
  }

  std::string& out_;
  const Form form_;
  const bool multiline_;
  const bool dates_as_ms_;
  // A reply a few levels deep is written without allocating its stack.
  boost::container::small_vector<WriteFrame, 8> stack_;
};

}  // namespace

void AppendJson(std::string& out, Node* node, Form form) {
  Writer w(out, form);
  w.Write(Target(node));
}

void AppendFloatText(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Fixed notation can be long: 5e-324 takes 326 characters, and the largest double has 309
  // digits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void AppendLocalDateTime(std::string& out, int64_t unix_seconds) {
  CivilTime c = Time::FromUnix(unix_seconds, 0, Zone::Local()).Civil();
  char buf[48];
  int len = std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                          c.second);
  out.append(buf, static_cast<size_t>(len));
}

}  // namespace gnss::json
