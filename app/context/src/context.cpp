/*
 * Joins the configuration, assets, package identity, permission authority and window icon into one
 * context. The threaded variant hands a job on its own stack to a new thread, which leaves either
 * a context or a failure text in it, and reads the job after the join. A constant that does not
 * parse travels as a ContextPanic and becomes text at the thread's edge.
 */
#include <pthread.h>

#include <cstring>
#include <memory>

#include "quarvel/app/context.hpp"

namespace quarvel::app {

namespace {

framework::SemVer parsed_version(std::string_view text) {
  auto version = framework::SemVer::parse(text);
  if (!version)
    throw ContextPanic{"called `Result::unwrap()` on an `Err` value: " + std::string(text) + " is no version"};
  return *version;
}

// Checks just the scheme and that something follows it: the prefix is 7 characters long, so the
// prefix alone is refused, as is an https address.
void check_dev_url(std::string_view url) {
  if (!url.starts_with("http://") || url.size() <= 7)
    throw ContextPanic{"called `Result::unwrap()` on an `Err` value: " + std::string(url) + " is no URL"};
}

struct Job {
  AssetTable assets;
  std::optional<framework::ApplicationContext> context;
  std::string failure;
};

// An exception that left the thread's start function would end the process. ContextPanic does not
// derive from std::exception and so needs its own handler.
void* run_job(void* data) {
  auto* job = static_cast<Job*>(data);
  try {
    job->context = build_context(job->assets);
  } catch (const ContextPanic& panic) {
    job->failure = panic.message;
  } catch (const std::exception& error) {
    job->failure = error.what();
  }
  return nullptr;
}

}  // namespace

framework::ApplicationContext build_context(AssetTable assets) {
  auto configuration = application_config();
  check_dev_url(configuration.build.dev_url);
  framework::ApplicationContext context;
  context.configuration = std::move(configuration);
  context.web_assets = std::make_unique<AssetTable>(assets);
  context.package = framework::PackageIdentity{"Quarvel", parsed_version("0.1.0"), "",
                                               "The Quarvel launcher: a window and a tray over quarvel-core",
                                               "quarvel-app"};
  auto manifests = permission_manifests();
  // Must come before the next statement, which moves the manifests away.
  auto table = permission_table(manifests);
  context.command_authority = framework::build_authority(std::move(manifests), std::move(table));
  context.window_icon = default_window_icon();
  return context;
}

std::expected<framework::ApplicationContext, std::string> build_context_on_thread(AssetTable assets) {
  Job job{assets, std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, run_job, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected("unable to create thread with 8MiB stack: " + std::string(std::strerror(error)));
  // The job lives in this stack frame, so the thread must have finished before the job is read or
  // destroyed.
  pthread_join(thread, nullptr);
  if (!job.context)
    return std::unexpected("the generated application context failed during its creation: " + job.failure);
  return std::move(*job.context);
}

}  // namespace quarvel::app
