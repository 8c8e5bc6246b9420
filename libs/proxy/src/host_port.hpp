// Host and port texts of CONNECT targets, absolute URIs and listen addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvn::proxy {

// True for an IPv4 or IPv6 address literal (without brackets).
bool is_ip_literal(const std::string& host);

// "host:port", "[v6]:port" or "host" (then `default_port`) into a lower-cased host and a port;
// false for an empty host, a bad bracket or a port outside 1..65535.
bool split_authority(std::string_view authority, std::uint16_t default_port, std::string& host,
                     std::uint16_t& port);

// The name a certificate is made for and checked against: the host without the one
// trailing dot of a fully qualified name ("api.example.com." names "api.example.com"; TLS
// server names and certificates never carry the dot).
std::string certificate_name(const std::string& host);

// The authority as a Host field or URI writes it: brackets around IPv6, the port left out
// when it is the default.
std::string authority_text(const std::string& host, std::uint16_t port, std::uint16_t default_port);

}  // namespace qvn::proxy
