// Tarnet's record files and the copy of them in the exchange segment: any
// bytes as a record of each kind, as the answer record and as the copy's
// text. Reading must never crash; what reads is written back as what reads
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "txn_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ocppj;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (RecordKind k : {RecordKind::Integer, RecordKind::Text, RecordKind::AuthTime, RecordKind::LastStop,
                         RecordKind::Answer})
        if (RecordWhole(k, text) && text.find('\0') != std::string_view::npos) std::abort();
    if (const auto a = ParseAnswerRecord(text)) {
        const std::string again = FormatAnswerRecord(*a);
        const auto back = ParseAnswerRecord(again);
        if (again.empty() || !back || back->line != a->line || back->transactionId != a->transactionId ||
            back->status != a->status)
            std::abort();
    }
    const RecordMap m = ParseRecordCopy(text);
    std::string encoded;
    for (const auto& [key, value] : m) {
        if (key.find('\n') != std::string::npos || key.find('=') != std::string::npos) std::abort();
        encoded += RecordLine(key, value);
    }
    const RecordMap back = ParseRecordCopy(encoded);
    if (back.size() != m.size()) std::abort();
    for (auto a = m.begin(), b = back.begin(); a != m.end(); ++a, ++b) {
        // NUL bytes are not kept: a value holds any byte but NUL.
        std::string want;
        for (char ch : a->second)
            if (ch != '\0') want += ch;
        if (a->first != b->first || want != b->second) std::abort();
    }
    return 0;
}
