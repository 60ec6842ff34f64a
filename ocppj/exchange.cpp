/*
 * Passes data between Fennick and Tarnet through the shared segment and holds the code tables for
 * it. PostTxnAnswer puts a transaction answer into its box with a check value, and TxnAnswerOf
 * gives it back when id, request number and check all fit. ClearExchange blanks the segment around
 * the room kept across starts.
 */
#include "exchange.h"

#include <atomic>
#include <cstring>

#include "shm.h"

namespace ocppj {

const char* const StatusNotification_ErrorCode[kErrorCodeCount] = {
    "ConnectorLockFailure", "EVCommunicationError", "GroundFailure", "HighTemperature",
    "InternalError", "LocalListConflict", "NoError", "OtherError",
    "OverCurrentFailure", "PowerMeterFailure", "PowerSwitchFailure", "ReaderFailure",
    "ResetFailure", "UnderVoltage", "OverVoltage", "WeakSignal",
};

const char* const StatusNotification_Status[kStatusCount] = {
    "Available", "Preparing", "Charging", "SuspendedEVSE", "SuspendedEV",
    "Finishing", "Reserved", "Unavailable", "Faulted",
};

const char* const StopTransaction_StopReason[kStopReasonCount] = {
    "EmergencyStop", "EVDisconnected", "HardReset", "Local", "Other", "PowerLoss",
    "Reboot", "Remote", "SoftReset", "UnlockCommand", "DeAuthorized",
};

const char* const kCallErrorCodes[kCallErrorCodeCount] = {
    "NotImplemented", "NotSupported", "InternalError", "ProtocolError", "SecurityError",
    "FormationViolation", "PropertyConstraintViolation", "OccurenceConstraintViolation",
    "TypeConstraintViolation", "GenericError",
};

std::uint8_t CallErrorResult(const std::string& code) {
    // The place in the table is the code, NotImplemented 1 up to GenericError 10, so reordering
    // kCallErrorCodes changes the stored values; 0 stays free for an answer without error.
    for (int i = 0; i < kCallErrorCodeCount; ++i)
        if (code == kCallErrorCodes[i]) return static_cast<std::uint8_t>(i + 1);
    if (code == "OccurrenceConstraintViolation") return 8;
    return kResultUnparsable;
}

int CommandIndex(const std::string& action) {
    for (int i = 0; i < kCommandCount; ++i)
        if (action == kCommandNames[i]) return i;
    return -1;
}

std::uint32_t Fnv32(const void* data, std::size_t size) {
    std::uint32_t h = 0x811c9dc5u;
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x01000193u;
    return h;
}

namespace {

// Request numbers 1, 2 and 4 map to boxes 0, 1 and 2; on -1 both callers leave before indexing the
// array.
int BoxIndex(int request) { return request == 1 ? 0 : request == 2 ? 1 : request == 4 ? 2 : -1; }

}  // namespace

bool PostTxnAnswer(Exchange& x, TxnAnswerBox box) {
    const int i = BoxIndex(box.request);
    if (i < 0) return false;
    // The check covers the 100 bytes before it, pad bytes included.
    box.check = Fnv32(&box, offsetof(TxnAnswerBox, check));
    std::memcpy(x.stopTransaction.txnAnswerBox[i], &box, sizeof box);
    std::atomic_thread_fence(std::memory_order_release);
    return true;
}

std::optional<TxnAnswerBox> TxnAnswerOf(const Exchange& x, int request) {
    const int i = BoxIndex(request);
    if (i < 0) return std::nullopt;
    std::atomic_thread_fence(std::memory_order_acquire);
    TxnAnswerBox box;
    // Checked on a private copy, so a write to the segment meanwhile cannot alter what was
    // checked.
    std::memcpy(&box, x.stopTransaction.txnAnswerBox[i], sizeof box);
    if (box.id[0] == '\0' || box.request != request || box.check != Fnv32(&box, offsetof(TxnAnswerBox, check)))
        return std::nullopt;
    // Done after the check, since id is among the bytes it covers.
    box.id[sizeof box.id - 1] = '\0';
    return box;
}

void ClearExchange(Exchange& x) {
    auto* base = reinterpret_cast<std::uint8_t*>(&x);
    // Bytes 5037 to 8156 stay; callAnswer, just before them, is zeroed.
    const std::size_t keepFrom = offsetof(Exchange, stopTransaction.txnAnswerBox);
    const std::size_t keepTo = offsetof(Exchange, stopTransaction.expiryDate);
    std::memset(base, 0, keepFrom);
    std::memset(base + keepTo, 0, sizeof x - keepTo);
}

Exchange* AttachExchange(std::string* error) {
    return reinterpret_cast<Exchange*>(platform::AttachSegment(kExchangeKey, kExchangeSize, true, 0777, error));
}

}  // namespace ocppj
