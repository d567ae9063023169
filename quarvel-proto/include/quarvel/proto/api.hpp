// The records exchanged with the service: the catalogue, sign-in, account and ticket
// records, each described once for the generic JSON reader and writer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quarvel/proto/json.hpp"
#include "quarvel/proto/manifest.hpp"

namespace quarvel::proto::api {

// The catalogue.

struct Build {
  std::string version;
  std::uint64_t size = 0;
  std::string manifest_url;
  bool operator==(const Build&) const = default;
};

// Ordered by platform, which is also the order in which builds are written.
using Builds = std::map<manifest::Platform, Build>;

struct Game {
  std::string id;
  std::string title;
  std::string description;
  std::int64_t sort = 0;  // the service's number, passed on; games keep document order
  std::string cover;
  std::string banner;
  std::string icon;
  Builds builds;
  bool operator==(const Game&) const = default;
};

struct Catalog {
  std::vector<Game> games;
  bool operator==(const Catalog&) const = default;
};

// Reads a game's builds object: entries under names that are no platform are dropped
// whatever they hold, a repeated key keeps its last value, and platforms are converted in
// byte order of their names. A bad build fails at the position after the whole object.
json::Result<Builds> known_platforms(json::Source& source);

// The codec of `Game::builds`.
struct KnownPlatforms {
  static json::Result<Builds> read(json::Source& source) { return known_platforms(source); }
  static json::Result<json::Value> write(const Builds& builds);
};

// The reply of the web interface's `catalog` command: "null" without a catalogue.
std::string catalog_reply(const std::optional<Catalog>& catalog);

// Answers of the service.

// The reply to a manifest request, kept whole in the game folder records.
using SignedManifest = manifest::SignedManifest;

struct Challenge {
  std::string nonce;
  std::int64_t expires_in = 0;
  bool operator==(const Challenge&) const = default;
};

struct Session {
  std::string token;
  std::int64_t expires_at = 0;
  std::string uid;
  bool operator==(const Session&) const = default;
};

struct CodeInfo {
  std::string kind;  // the service's word, passed on unchanged
  bool usable = false;
  bool operator==(const CodeInfo&) const = default;
};

struct ErrorBody {
  std::string error;
  std::string message;
  bool operator==(const ErrorBody&) const = default;
};

struct UsernameCheck {
  bool available = false;
  std::optional<std::string> reason;
  bool operator==(const UsernameCheck&) const = default;
};

struct Profile {
  std::string uid;
  std::string username;
  std::string picture;
  bool operator==(const Profile&) const = default;
};

struct Device {
  std::int64_t id = 0;
  std::string name;
  std::int64_t created_at = 0;
  std::int64_t last_seen_at = 0;
  bool current = false;
  bool operator==(const Device&) const = default;
};

struct Me {
  Profile profile;
  std::vector<Device> devices;
  bool operator==(const Me&) const = default;
};

struct IssuedCode {
  std::string code;
  std::int64_t expires_at = 0;
  bool operator==(const IssuedCode&) const = default;
};

struct PictureSet {
  std::string picture;
  bool operator==(const PictureSet&) const = default;
};

struct TicketResponse {
  std::string ticket;
  std::int64_t expires_at = 0;
  bool operator==(const TicketResponse&) const = default;
};

// Request bodies, only ever written (compactly).

struct LoginRequest {
  std::string public_key;
  std::string nonce;
  std::string signature;
};

struct RegisterRequest {
  std::string code;
  std::string username;
  std::string public_key;
  std::string device_name;
  std::string nonce;
  std::string signature;
};

struct DeviceRedeemRequest {
  std::string code;
  std::string public_key;
  std::string device_name;
  std::string nonce;
  std::string signature;
};

struct TicketRequest {
  std::string game;
};

// An absent name is written as null, so the service leaves it unchanged.
struct UpdateMe {
  std::optional<std::string> username;
  std::optional<std::string> device_name;
};

}  // namespace quarvel::proto::api

namespace quarvel::proto::json {

template <>
struct Record<api::Build> {
  static constexpr std::string_view name = "Build";
  static constexpr auto fields = std::tuple{required("version", &api::Build::version),
                                            required("size", &api::Build::size),
                                            required("manifest_url", &api::Build::manifest_url)};
};

template <>
struct Record<api::Game> {
  static constexpr std::string_view name = "Game";
  static constexpr auto fields =
      std::tuple{required("id", &api::Game::id),
                 required("title", &api::Game::title),
                 required("description", &api::Game::description),
                 required("sort", &api::Game::sort),
                 required("cover", &api::Game::cover),
                 required("banner", &api::Game::banner),
                 required("icon", &api::Game::icon),
                 required<api::KnownPlatforms>("builds", &api::Game::builds)};
};

template <>
struct Record<api::Catalog> {
  static constexpr std::string_view name = "Catalog";
  static constexpr auto fields = std::tuple{required("games", &api::Catalog::games)};
};

template <>
struct Record<api::Challenge> {
  static constexpr std::string_view name = "Challenge";
  static constexpr auto fields = std::tuple{required("nonce", &api::Challenge::nonce),
                                            required("expires_in", &api::Challenge::expires_in)};
};

template <>
struct Record<api::Session> {
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::tuple{required("token", &api::Session::token),
                                            required("expires_at", &api::Session::expires_at),
                                            required("uid", &api::Session::uid)};
};

template <>
struct Record<api::CodeInfo> {
  static constexpr std::string_view name = "CodeInfo";
  static constexpr auto fields = std::tuple{required("kind", &api::CodeInfo::kind),
                                            required("usable", &api::CodeInfo::usable)};
};

template <>
struct Record<api::ErrorBody> {
  static constexpr std::string_view name = "ErrorBody";
  static constexpr auto fields = std::tuple{required("error", &api::ErrorBody::error),
                                            required("message", &api::ErrorBody::message)};
};

template <>
struct Record<api::UsernameCheck> {
  static constexpr std::string_view name = "UsernameCheck";
  static constexpr auto fields = std::tuple{required("available", &api::UsernameCheck::available),
                                            optional("reason", &api::UsernameCheck::reason)};
};

template <>
struct Record<api::Profile> {
  static constexpr std::string_view name = "Profile";
  static constexpr auto fields = std::tuple{required("uid", &api::Profile::uid),
                                            required("username", &api::Profile::username),
                                            required("picture", &api::Profile::picture)};
};

template <>
struct Record<api::Device> {
  static constexpr std::string_view name = "Device";
  static constexpr auto fields = std::tuple{required("id", &api::Device::id),
                                            required("name", &api::Device::name),
                                            required("created_at", &api::Device::created_at),
                                            required("last_seen_at", &api::Device::last_seen_at),
                                            required("current", &api::Device::current)};
};

template <>
struct Record<api::Me> {
  static constexpr std::string_view name = "Me";
  static constexpr auto fields =
      std::tuple{required("profile", &api::Me::profile), required("devices", &api::Me::devices)};
};

template <>
struct Record<api::IssuedCode> {
  static constexpr std::string_view name = "IssuedCode";
  static constexpr auto fields = std::tuple{required("code", &api::IssuedCode::code),
                                            required("expires_at", &api::IssuedCode::expires_at)};
};

template <>
struct Record<api::PictureSet> {
  static constexpr std::string_view name = "PictureSet";
  static constexpr auto fields = std::tuple{required("picture", &api::PictureSet::picture)};
};

template <>
struct Record<api::TicketResponse> {
  static constexpr std::string_view name = "TicketResponse";
  static constexpr auto fields =
      std::tuple{required("ticket", &api::TicketResponse::ticket),
                 required("expires_at", &api::TicketResponse::expires_at)};
};

template <>
struct Record<api::LoginRequest> {
  static constexpr std::string_view name = "LoginRequest";
  static constexpr auto fields = std::tuple{required("public_key", &api::LoginRequest::public_key),
                                            required("nonce", &api::LoginRequest::nonce),
                                            required("signature", &api::LoginRequest::signature)};
};

template <>
struct Record<api::RegisterRequest> {
  static constexpr std::string_view name = "RegisterRequest";
  static constexpr auto fields =
      std::tuple{required("code", &api::RegisterRequest::code),
                 required("username", &api::RegisterRequest::username),
                 required("public_key", &api::RegisterRequest::public_key),
                 required("device_name", &api::RegisterRequest::device_name),
                 required("nonce", &api::RegisterRequest::nonce),
                 required("signature", &api::RegisterRequest::signature)};
};

template <>
struct Record<api::DeviceRedeemRequest> {
  static constexpr std::string_view name = "DeviceRedeemRequest";
  static constexpr auto fields =
      std::tuple{required("code", &api::DeviceRedeemRequest::code),
                 required("public_key", &api::DeviceRedeemRequest::public_key),
                 required("device_name", &api::DeviceRedeemRequest::device_name),
                 required("nonce", &api::DeviceRedeemRequest::nonce),
                 required("signature", &api::DeviceRedeemRequest::signature)};
};

template <>
struct Record<api::TicketRequest> {
  static constexpr std::string_view name = "TicketRequest";
  static constexpr auto fields = std::tuple{required("game", &api::TicketRequest::game)};
};

template <>
struct Record<api::UpdateMe> {
  static constexpr std::string_view name = "UpdateMe";
  static constexpr auto fields = std::tuple{optional("username", &api::UpdateMe::username),
                                            optional("device_name", &api::UpdateMe::device_name)};
};

}  // namespace quarvel::proto::json
