// The launcher's own update feed and package.
#include "state.hpp"

namespace quarvel::devservice {

// nullopt means that the path is not one of these two, and `dispatch` then answers 404. The caller
// holds `impl.mutex`.
std::optional<Reply> launcher_route(Service::Impl& impl, const Call& call) {
  const auto& s = call.segments;
  if (call.method != "GET" || s.size() < 3 || s[0] != "v1" || s[1] != "launcher") return std::nullopt;
  const auto& release = impl.state.launcher_release;
  if (s.size() == 6 && s[2] == "update") {
    // The three segments after "update" are not read: the answer is the same release whatever they
    // hold, or 204 when none is set.
    if (!release) return empty_reply(204);
    Json document{{"version", release->version}};
    if (release->notes) document["notes"] = *release->notes;
    document["pub_date"] = "2026-01-01T00:00:00Z";
    document["platforms"] = Json{
        {release->platform,
         {{"url", "http://127.0.0.1:" + std::to_string(impl.port) + "/v1/launcher/package"},
          {"signature", release->signature}}}};
    return json_reply(200, document);
  }
  if (s.size() == 3 && s[2] == "package") {
    if (!release) return error_reply(404, "not_found", "no launcher release");
    Reply reply;
    reply.content_type = "application/octet-stream";
    // The reply gets its own copy of the package, so a release set during the download does not
    // disturb it.
    reply.body = Payload::of(release->package);
    return reply;
  }
  return std::nullopt;
}

void Service::set_launcher_release(std::optional<LauncherRelease> release) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.launcher_release = std::move(release);
}

}  // namespace quarvel::devservice
