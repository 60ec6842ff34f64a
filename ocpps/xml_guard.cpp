/*
 * Walks the body once with a cursor and returns the reason of the first violation it meets.
 * CheckXml keeps a stack of open elements, matches each end tag against its top, and counts text,
 * attributes, elements and declarations against the bounds as it goes. Reference judges each '&'
 * outside comments, processing instructions and character data, which is what allows
 * AttributeValue to replace references later without checks. Names are views into the body and
 * cost no copy; only the names handed back in XmlRoot become strings.
 */
#include "xml_guard.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace ocpps {

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// '=' ends a name so that an attribute's name stops before its value. The characters of a name are
// not checked beyond this.
bool NameEnd(char c) { return Space(c) || c == '/' || c == '>' || c == '='; }

// The gaps are the control characters below 0x20 other than tab, line feed and carriage return,
// the surrogates, and 0xFFFE and 0xFFFF: "&#0;" is refused.
bool XmlChar(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// A reference at b[i] ('&'): one of XML's five entities or a character
// reference to a character XML allows. Its end (past ';') in *end.
bool Reference(std::string_view b, std::size_t i, std::size_t* end) {
    // The ';' may stand at most 12 characters after the '&', enough for "&#x10FFFF;" with some
    // leading zeros. A search that runs further ends the whole check, so long searches cannot pile
    // up.
    const std::size_t semi = b.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 12) return false;
    const std::string_view name = b.substr(i + 1, semi - i - 1);
    *end = semi + 1;
    if (name == "lt" || name == "gt" || name == "amp" || name == "quot" || name == "apos") return true;
    if (name.size() < 2 || name[0] != '#') return false;
    // Only a small 'x' marks hexadecimal; in "&#X41;" the 'X' is read as a decimal digit and
    // refused.
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    std::uint32_t value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        // Tested after each digit, so value cannot overflow: the largest step is 0x10FFFF * 16 +
        // 15 = 0x10FFFFF, well within 32 bits.
        if (value > 0x10FFFF) return false;
    }
    return XmlChar(value);
}

// An attribute value as XML reads it: references replaced (the guard has
// checked them) and every white space character a space.
std::string AttributeValue(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size();) {
        const char c = v[i];
        if (c != '&') {
            // Only white space written literally becomes a space; a line feed given as "&#10;"
            // goes through the branch below and stays one.
            out += c == '\t' || c == '\r' || c == '\n' ? ' ' : c;
            ++i;
            continue;
        }
        // Relies on Reference having accepted this '&': the ';' exists, and a name outside the
        // five entities is '#' with valid digits.
        const std::size_t semi = v.find(';', i);
        const std::string_view name = v.substr(i + 1, semi - i - 1);
        i = semi + 1;
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else {
            const bool hex = name.size() > 1 && name[1] == 'x';
            std::uint32_t u = 0;
            for (char d : name.substr(hex ? 2 : 1)) {
                // Letters are tested from the highest code down: 'a' is 97, 'A' 65 and '0' 48, so
                // each test leaves only the lower groups.
                u = u * (hex ? 16 : 10) +
                    static_cast<std::uint32_t>(d >= 'a' ? d - 'a' + 10 : d >= 'A' ? d - 'A' + 10 : d - '0');
            }
            // Written as UTF-8, six bits to each following byte: "&#xE9;" gives C3 A9, "&#x20AC;"
            // gives E2 82 AC and "&#x1F600;" gives F0 9F 98 80.
            if (u < 0x80) {
                out += static_cast<char>(u);
            } else if (u < 0x800) {
                out += static_cast<char>(0xC0 | (u >> 6));
                out += static_cast<char>(0x80 | (u & 0x3F));
            } else if (u < 0x10000) {
                out += static_cast<char>(0xE0 | (u >> 12));
                out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (u & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (u >> 18));
                out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (u & 0x3F));
            }
        }
    }
    return out;
}

std::string Over(const char* what, std::size_t bound) { return std::string(what) + " (at most " + std::to_string(bound) + ")"; }

// The namespace a prefix is bound to among the declarations of an element,
// else among those of the root; empty when it is bound nowhere.
const std::string* Bound(const std::vector<std::pair<std::string_view, std::string>>& own,
                         const std::vector<std::pair<std::string_view, std::string>>& root, std::string_view prefix) {
    // The element's own declarations come first, so a prefix declared again on a child hides the
    // root's. The result points into one of the lists and holds only while that list is unchanged.
    for (const auto* decls : {&own, &root}) {
        for (const auto& [p, ns] : *decls) {
            if (p == prefix) return &ns;
        }
    }
    return nullptr;
}

// namespacesBefore is the number of declarations in scope before the element's own; restoring it
// at the end tag takes these out of scope again.
struct Frame {
    std::string_view name;
    std::size_t children = 0;
    std::size_t namespacesBefore = 0;
};

}  // namespace

std::string CheckXml(std::string_view b, const XmlBounds& k, XmlRoot* root) {
    // A UTF-8 byte order mark is stepped over; otherwise it would count as text before the
    // envelope.
    std::size_t i = b.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    std::vector<Frame> open;
    // The runtime keeps every attribute name it has met and looks each new
    // attribute up among them: their number is bounded for the document.
    std::unordered_set<std::string_view> names;
    std::size_t namespaces = 0, elements = 0, text = 0;
    bool seenRoot = false;
    // The root's declarations, and those of the child being read: the
    // namespaces of the envelope and of its parts.
    std::vector<std::pair<std::string_view, std::string>> rootDecls, childDecls;
    // Cleared first, so a refused body does not leave the names of an earlier one. A refusal later
    // in the document can still leave this one's names filled in.
    if (root != nullptr) *root = XmlRoot{};
    while (i < b.size()) {
        const char c = b[i];
        if (c != '<') {
            if (open.empty()) {
                if (!Space(c)) return seenRoot ? "text after the envelope" : "text before the envelope";
                ++i;
                continue;
            }
            if (c == '&') {
                // i is passed by value and also receives the end, so one call checks the reference
                // and steps past it. "a&lt;b" counts as 3 towards the text bound.
                if (!Reference(b, i, &i)) return "an entity that is not declared, or a reference that is none";
                ++text;
            } else {
                ++text;
                ++i;
            }
            if (text > k.text) return Over("a text longer than the bound", k.text);
            continue;
        }
        const std::string_view at = b.substr(i);
        // Comments and character data are tested before the plain "<!", which they also begin
        // with. The search starts behind the opening mark, so "<!-->" does not close itself.
        if (at.substr(0, 4) == "<!--") {
            const std::size_t end = b.find("-->", i + 4);
            if (end == std::string_view::npos) return "a comment without its end";
            i = end + 3;
            continue;
        }
        if (at.substr(0, 9) == "<![CDATA[") {
            if (open.empty()) return "character data outside the envelope";
            const std::size_t end = b.find("]]>", i + 9);
            if (end == std::string_view::npos) return "character data without its end";
            // Counts the content alone: for "<![CDATA[ab]]>" at i = 0 the end is at 11, and 11 - 0
            // - 9 = 2.
            text += end - i - 9;
            if (text > k.text) return Over("a text longer than the bound", k.text);
            i = end + 3;
            continue;
        }
        // A document type declaration, in the prolog or anywhere else (SOAP
        // forbids it, and with it every declared entity).
        if (at.substr(0, 2) == "<!") return "a SOAP message carries no document type declaration";
        if (at.substr(0, 2) == "<?") {
            const std::size_t end = b.find("?>", i + 2);
            if (end == std::string_view::npos) return "a processing instruction without its end";
            i = end + 2;
            continue;
        }
        // Reset at start and end tags only. Comments, processing instructions and character data
        // do not reset it, so a text split up by them is still counted as one.
        text = 0;
        if (at.substr(0, 2) == "</") {
            std::size_t j = i + 2;
            while (j < b.size() && !NameEnd(b[j])) ++j;
            const std::string_view name = b.substr(i + 2, j - i - 2);
            while (j < b.size() && Space(b[j])) ++j;
            if (j >= b.size() || b[j] != '>') return "an end tag without its end";
            // Names are compared as written, prefix included. The test for an empty stack must
            // come first, since back() needs an element.
            if (open.empty() || open.back().name != name) return "an end tag that closes no open element";
            namespaces = open.back().namespacesBefore;
            open.pop_back();
            i = j + 1;
            continue;
        }
        if (seenRoot && open.empty()) return "markup after the envelope";
        std::size_t j = i + 1;
        while (j < b.size() && !NameEnd(b[j])) ++j;
        if (j == i + 1) return "an element without a name";
        Frame f;
        f.name = b.substr(i + 1, j - i - 1);
        f.namespacesBefore = namespaces;
        if (!open.empty() && ++open.back().children > k.children) return Over("too many child elements in one element", k.children);
        if (++elements > k.elements) return Over("too many elements", k.elements);
        // The stack holds the ancestors only: with a depth of 32, an element with 31 open around
        // it passes and one with 32 is refused.
        if (open.size() >= k.depth) return Over("elements nested too deep", k.depth);
        const bool isRoot = !seenRoot;
        seenRoot = true;
        // The names of the root and of its children are resolved, as read.
        const bool named = root != nullptr && (isRoot || (open.size() == 1 && root->otherChild.local.empty()));
        // "soap:Envelope" splits into "soap" and "Envelope"; a name without a colon has the empty
        // prefix, under which a plain xmlns is stored.
        const std::size_t colon = f.name.find(':');
        const std::string_view prefix = colon == std::string_view::npos ? "" : f.name.substr(0, colon);
        const std::string_view local = colon == std::string_view::npos ? f.name : f.name.substr(colon + 1);
        // Emptied for each element, so one child's declarations cannot resolve the prefix of its
        // sibling.
        childDecls.clear();
        std::size_t attributes = 0;
        std::vector<std::string_view> seen;  // this element's attribute names
        for (;;) {
            while (j < b.size() && Space(b[j])) ++j;
            if (j >= b.size()) return "a start tag without its end";
            if (b[j] == '>') {
                open.push_back(f);
                i = j + 1;
                break;
            }
            if (b.substr(j, 2) == "/>") {
                // An empty element is never pushed and has no end tag, so its declarations go out
                // of scope here.
                namespaces = f.namespacesBefore;
                i = j + 2;
                break;
            }
            const std::size_t nameStart = j;
            while (j < b.size() && !NameEnd(b[j])) ++j;
            const std::string_view name = b.substr(nameStart, j - nameStart);
            while (j < b.size() && Space(b[j])) ++j;
            // The name is empty when the cursor stands on a stray '/' or '=', as in "<a/b>";
            // refusing it also keeps the loop from standing still.
            if (name.empty() || j >= b.size() || b[j] != '=') return "an attribute without its value";
            ++j;
            while (j < b.size() && Space(b[j])) ++j;
            if (j >= b.size() || (b[j] != '"' && b[j] != '\'')) return "an attribute value without quotes";
            const char quote = b[j++];
            const std::size_t valueStart = j;
            // A reference counts as one character here too, whatever its written length.
            std::size_t length = 0;
            while (j < b.size() && b[j] != quote) {
                if (b[j] == '<') return "a '<' inside an attribute value";
                if (b[j] == '&') {
                    if (!Reference(b, j, &j)) return "an entity that is not declared, or a reference that is none";
                } else {
                    ++j;
                }
                if (++length > k.text) return Over("an attribute value longer than the bound", k.text);
            }
            if (j >= b.size()) return "an attribute value without its end";
            const std::string_view value = b.substr(valueStart, j - valueStart);
            ++j;
            if (++attributes > k.attributes) return Over("too many attributes on one element", k.attributes);
            // The count was bounded just above, so this linear search stays short however many
            // attributes the body sends.
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) return "an attribute given twice on one element";
            seen.push_back(name);
            // A namespace declaration is bounded by the declarations in
            // scope; the names of the other attributes by their number.
            if (name == "xmlns" || name.substr(0, 6) == "xmlns:") {
                if (++namespaces > k.namespaces) return Over("too many namespace declarations in scope", k.namespaces);
                // "xmlns" declares the default namespace under the empty prefix; "xmlns:ns1" gives
                // "ns1".
                const std::string_view declared = name.size() == 5 ? "" : name.substr(6);
                if (named) (isRoot ? rootDecls : childDecls).emplace_back(declared, AttributeValue(value));
            } else if (names.insert(name).second && names.size() > k.attributeNames) {
                return Over("too many different attribute names", k.attributeNames);
            }
        }
        // Resolved only after the whole start tag, since an element's prefix may be declared by
        // one of its own attributes. A prefix bound nowhere gives an empty namespace.
        if (named) {
            const std::string* ns = Bound(childDecls, rootDecls, prefix);
            XmlName n{std::string(local), ns != nullptr ? *ns : std::string()};
            if (isRoot) {
                // Assigned through the base type, so only the root's own name is written and
                // otherChild is left alone.
                static_cast<XmlName&>(*root) = std::move(n);
            } else if (n.ns != root->ns) {
                root->otherChild = std::move(n);
            }
        }
    }
    // Reached with an empty body, or one of white space, comments and processing instructions
    // only.
    if (!seenRoot) return "no envelope";
    if (!open.empty()) return "the envelope is not closed";
    return "";
}

}  // namespace ocpps
