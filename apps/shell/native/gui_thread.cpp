#include "gui_thread.hpp"

#include <glib.h>

#include "qvnimbrel/desktop/runtime.hpp"

namespace qvn::shell {

namespace {

gboolean run_job(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  (*job)();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void gui_post(std::function<void()> job) {
  if (desktop::on_gui_thread()) {
    job();
    return;
  }
  // Always queued on the default context, even before the loop runs, so the job never
  // runs on the calling thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, new std::function<void()>(std::move(job)), free_job);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace qvn::shell
