// A look over a request's XML before the SOAP runtime parses it: one pass,
// linear in the body, that refuses what a SOAP message may not carry (a
// document type declaration anywhere, an entity that is not one of XML's
// own, anything but markup after the envelope) and what would cost the
// runtime far more than its size (many attributes or namespace declarations
// on an element, long lists, deep nesting, huge texts).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ocpps {

struct XmlBounds {
    std::size_t attributes = 32;     // of one element, namespace declarations included
    std::size_t attributeNames = 64; // different names of attributes in the whole document (not declarations)
    std::size_t namespaces = 64;     // declarations in scope at any element
    std::size_t children = 25000;    // child elements of one element (a list's entries)
    std::size_t elements = 160000;   // in the whole document
    std::size_t depth = 32;          // nesting of elements
    std::size_t text = 8192;         // characters of one text or attribute value
};

// An element's name as the parser resolves it: its local name and the
// namespace its prefix is bound to, the declaration's value read as XML reads
// it (references replaced, white space normalised), however written.
struct XmlName {
    std::string local;
    std::string ns;
};

// The document's root element, and the first of its children whose namespace
// is not the root's (local name empty when every child shares it): what a
// message's version is read from.
struct XmlRoot : XmlName {
    XmlName otherChild;
};

// Empty when the body may go to the runtime; else why not, in the guard's
// own words (never the peer's bytes). The root element in *root.
std::string CheckXml(std::string_view body, const XmlBounds& bounds = XmlBounds{}, XmlRoot* root = nullptr);

}  // namespace ocpps
