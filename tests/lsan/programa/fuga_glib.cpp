// Leaks on purpose, for the LeakSanitizer test: a GLib main-loop callback allocates with g_malloc
// and drops the block, as a handler of ours that forgot a g_free would. The suppressions for the
// desktop libraries must not hide it.

#include <glib.h>

#include <cstring>

namespace {

constexpr int VOLTAS = 3;
int voltas = 0;

gboolean perder_bloco(gpointer laco) {
  char* bloco = static_cast<char*>(g_malloc(4096));
  std::memset(bloco, 0x2a, 4096);
  if (++voltas < VOLTAS) return G_SOURCE_CONTINUE;
  g_main_loop_quit(static_cast<GMainLoop*>(laco));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GMainLoop* laco = g_main_loop_new(nullptr, FALSE);
  g_idle_add(perder_bloco, laco);
  g_main_loop_run(laco);
  g_main_loop_unref(laco);
  return 0;
}
