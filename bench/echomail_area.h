// A Squish echo area full of new echomail from a user of the benchmark
// site, as the scan benchmarks read it. Shared by the news scan and the
// NNTP scan benchmarks.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "msgbase/msgapi.h"

namespace tanvik_bench {

// Echomail of about 1.5 KB from a user of the site, as an editor writes it.
inline std::string echomailText(int n) {
    std::string text = "Hello all,\r\r";
    int line = 0;
    while (text.size() < 1500) {
        text += "Line " + std::to_string(line++) + " of message " + std::to_string(n) +
                ", written by a FidoNet user to be gated to news.\r";
    }
    text += "\r--- BenchEdit 1.0\r * Origin: A point of the benchmark site (2:240/5.1)\r";
    text += "SEEN-BY: 240/1 2 3\r\x01PATH: 240/1\r";
    return text;
}

// Creates the Squish echo area `path` with `messages` local echomail
// messages of Jane Point (2:240/5.1) to All: message n written at
// `firstWritten` + n, with the MSGID serial `serial(n)`.
inline void writeEchomailArea(const std::filesystem::path& path, int messages, time_t firstWritten,
                              const std::function<std::string(int)>& serial) {
    static const int api = tanvik::OpenApi();
    (void)api;
    tanvik::AreaHandle area = tanvik::OpenArea(path.string(), tanvik::kOpenCreate,
                                               tanvik::kTypeSquish | tanvik::kTypeEcho);
    tanvik::LockArea(area);
    for (int n = 0; n < messages; ++n) {
        tanvik::MsgHeader header;
        tanvik::setHeaderText(header.fromName, "Jane Point");
        tanvik::setHeaderText(header.toName, "All");
        tanvik::setHeaderText(header.subject, ("Benchmark message " + std::to_string(n)).c_str());
        header.origAddress = {2, 240, 5, 1};
        header.destAddress = {2, 240, 0, 0};
        header.attributes = tanvik::kAttrLocal;
        header.dateWritten = header.dateArrived = tanvik::makeDosStamp(firstWritten + n);
        std::string control = "\x01MSGID: 2:240/5.1 " + serial(n);
        std::string text = echomailText(n);
        tanvik::MessageHandle msg = tanvik::OpenMessage(area, tanvik::kMsgCreate, 0);
        tanvik::WriteMessage(msg, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
                             static_cast<uint32_t>(text.size()),
                             static_cast<uint32_t>(control.size() + 1), control.c_str());
        tanvik::CloseMessage(msg);
    }
    tanvik::CloseArea(area);
}

}  // namespace tanvik_bench
