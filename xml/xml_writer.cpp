/*
 * Writes indented XML through write_text (vorn_xml_file_writer's prints to a FILE). Any negative
 * result sets the `failed` flag, which stays set while writing carries on. write_tag pushes the
 * name onto a linked stack and deepens the indent, and end_tag pops it, so each write_tag needs
 * one end_tag after the element's content. write_cdata writes bytes as the lowercase hex that
 * vorn_xml_reader::read_cdata reads back.
 */
#include "xml/xml_writer.h"

#include <cstring>
#include <new>

#include "support/debug_log.h"
#include "support/text_utilities.h"

namespace {
}

vorn_xml_writer::~vorn_xml_writer() {
  while (tag_stack_ != nullptr) {
    tag_node *below = tag_stack_->below;
    delete tag_stack_;
    tag_stack_ = below;
  }
}

void vorn_xml_writer::put(const char *text) {
  if (write_text(text) < 0) failed = 1;
}

int vorn_xml_writer::write_header() {
  const int result = write_text("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n");
  if (result < 0) failed = 1;
  return result;
}

void vorn_xml_writer::write_newline() { put("\n"); }

void vorn_xml_writer::write_indent() {
  for (int i = 0; i < depth; ++i) put("  ");
}

void vorn_xml_writer::write_string(const char *text) {
  if (text == nullptr) {
    debug_message("Error in vorn_xml_writer::write_string(), NULL data.\n", 4, module_xml);
    return;
  }
  // Runs of plain bytes go out together; the three specials as entities.
  char run[256];
  std::size_t n = 0;
  for (const char *p = text;; ++p) {
    const char *entity = nullptr;
    if (*p == '<') entity = "&lt;";
    if (*p == '>') entity = "&gt;";
    if (*p == '&') entity = "&amp;";
    // A run is flushed at the end of the text, before an entity, or when it reaches 255 bytes;
    // e.g. "a<b" goes out as "a", "&lt;", "b".
    if (*p == '\0' || entity != nullptr || n == sizeof run - 1) {
      run[n] = '\0';
      if (n != 0) put(run);
      n = 0;
    }
    if (*p == '\0') break;
    if (entity != nullptr) {
      put(entity);
    } else {
      run[n++] = *p;
    }
  }
}

void vorn_xml_writer::write_tag(const char *name, int newline, const char *attributes) {
  if (name == nullptr) {
    debug_message("Error in vorn_xml_writer::write_tag(), NULL tag.\n", 4, module_xml);
    return;
  }
  tag_node *node = new (std::nothrow) tag_node;
  if (node != nullptr) {
    const std::size_t length = strnlen(name, tag_capacity - 1);
    std::memcpy(node->name, name, length);
    node->name[length] = '\0';
    node->below = tag_stack_;
    tag_stack_ = node;
  } else {
    debug_message("Error in vorn_xml_writer::write_tag(), out of memory for the tag stack.\n", 4,
                  module_xml);
  }
  // The attributes text is written as given. If the stack node could not be made, the element is
  // still written but is not recorded on the stack.
  open_tag_text(name, attributes);
  put(newline ? ">\n" : ">");
  ++depth;
}

void vorn_xml_writer::end_tag(const char *expected, int indent) {
  // The closing name comes from the stack; `expected` is only compared with it. An empty stack
  // writes a placeholder name.
  --depth;
  if (indent && depth > 0) write_indent();
  put("</");
  if (tag_stack_ == nullptr) {
    debug_message("Error in vorn_xml_writer::end_tag(), tag stack empty.\n", 4, module_xml);
    put("_BOGUS_ENDING_TAG_");
  } else {
    tag_node *top = tag_stack_;
    tag_stack_ = top->below;
    if (expected != nullptr && std::strcmp(expected, top->name) != 0) {
      debug_message("Warning in vorn_xml_writer::end_tag(), tried to close wrong tag.\n", 64,
                    module_xml);
    }
    write_string(top->name);
    delete top;
  }
  put(">\n");
}

// Neither pushes a name nor changes depth.
void vorn_xml_writer::write_empty_tag(const char *name, const char *attributes) {
  open_tag_text(name, attributes);
  put(" />\n");
}

void vorn_xml_writer::open_tag_text(const char *name, const char *attributes) {
  write_indent();
  put("<");
  write_string(name);
  if (attributes != nullptr) {
    put(" ");
    put(attributes);
  }
}

void vorn_xml_writer::write_cdata(const unsigned char *bytes, int count) {
  put("<![CDATA[\n");
  // Two hex digits per byte, with a line break after every 32nd byte. e.g. 40 bytes give a line of
  // 64 digits and one of 16, and 0 bytes give only the two markers.
  for (int i = 0; i < count; ++i) {
    char pair[3] = {};
    write_lower_hex(bytes + i, 1, pair);
    put(pair);
    if (i % 32 == 31) put("\n");
  }
  if (count > 0 && count % 32 != 0) put("\n");
  put("]]>\n");
}

vorn_xml_file_writer::vorn_xml_file_writer(std::FILE *file) : file_(file) {
  if (file == nullptr) {
    debug_message("Error in vorn_xml_file_writer::vorn_xml_file_writer(), NULL file handle.\n", 1,
                  module_xml);
  }
}

vorn_xml_file_writer::~vorn_xml_file_writer() { file_ = nullptr; }

// A null file gives -1, so every put sets failed.
int vorn_xml_file_writer::write_text(const char *text) {
  if (file_ == nullptr) return -1;
  return std::fprintf(file_, "%s", text);
}
