#pragma once

#include <httplib.h>

#include <cstdint>

#include "qv/local_service/speed_host.hpp"

// The speed-test host's answers: GET "/info", "/ping", "/down?bytes=N" and POST "/up".
namespace qv::local_service {

// Answers a GET (or a POST other than "/up") to the host.
void answer_speed_request(SpeedHost& host, const httplib::Request& request,
                          httplib::Response& response);

// Reads the body of a POST "/up" at the host's rate, counting and dropping it as it arrives;
// gives the bytes read.
std::uint64_t read_speed_upload(SpeedHost& host, const httplib::ContentReader& reader);

// Answers a POST "/up" whose body of `bytes` bytes has been read.
void answer_speed_upload(SpeedHost& host, httplib::Response& response, std::uint64_t bytes);

}  // namespace qv::local_service
