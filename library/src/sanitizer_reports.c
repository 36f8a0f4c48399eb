/* The sanitizer runtimes' ends, reported. A program built with AddressSanitizer or
 * UndefinedBehaviorSanitizer that fails a check is ended by the runtime itself, mostly with
 * _exit and no signal, after it has printed its report. Where such a runtime is in the
 * process, the crash handler registers with it through its public interface, found at run
 * time: the runtime's death callback reports the process, every thread captured, before it
 * ends, with the sanitizer's summary line as the headline and its report as the details.
 *
 * The text comes from what each runtime hands over, never from its output, which is left
 * as it is (neither redirected nor delayed, also for a program that goes on after a
 * recoverable report):
 * - AddressSanitizer gives its whole report to an error-report callback, before it ends
 *   the process: the summary line is taken from it.
 * - UndefinedBehaviorSanitizer gives a monitor the error of its report (kind, message and
 *   place) through its report hook, __ubsan_on_report, which this file defines. Its
 *   runtime calls the hook through the dynamic linker when it is a shared library (GCC's
 *   libubsan); Clang's is linked into the program, where only a program that links the
 *   library has its hook replaced. Its summary line, which it prints only with some of its
 *   flags, is never handed over: the headline is its error line, as it prints it.
 * - Any other death (a leak check's, a runtime's own failure) is reported with the name of
 *   the runtime as the headline; after a recoverable report of UndefinedBehaviorSanitizer's,
 *   with that report's line, since nothing tells the two apart.
 *
 * A death after a report ends the process as it would have ended without the crash
 * handler: a runtime that aborts then (abort_on_error) meets the program's own action for
 * the signal, so that the process is reported once. A runtime has one death callback and
 * one error-report callback: one the program sets before the crash handler starts is
 * replaced, and one it sets later replaces the crash handler's. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "crash_handler_internal.h"
#include "program_actions.h"
#include "talvenor/crash_handler.h"

/* The most report text a runtime hands over: AddressSanitizer keeps 64 KiB of it. */
enum { REPORT_ROOM = 1 << 16 };
/* The headline, and the error line of UndefinedBehaviorSanitizer. */
enum { LINE_ROOM = 2048 };
/* The most sanitizer runtimes one process holds (GCC's AddressSanitizer and
 * UndefinedBehaviorSanitizer are two, each with a death callback of its own). */
enum { RUNTIMES_MAX = 8 };
/* How long a second thread that the sanitizer ends waits for the first one's report. */
#define OTHER_DEATH_BOUND_MS 70000

typedef void (*death_callback)(void);
typedef void (*set_death_callback_call)(death_callback);
typedef void (*set_error_callback_call)(void (*)(const char*));
typedef int (*report_present_call)(void);
typedef void (*report_data_call)(const char** kind, const char** message, const char** file,
                                 unsigned* line, unsigned* column, char** address);

/* Set once by the start, before any callback is registered. */
static atomic_int watching;
static report_present_call asan_report_present;
static report_data_call ubsan_report_data;
static const char* runtime_name = "A sanitizer";

/* AddressSanitizer's last report, NUL-terminated, mapped at its first one; written under
 * the runtime's report lock. */
static char* asan_text;
/* UndefinedBehaviorSanitizer's last error line; written under the runtime's report lock. */
static char ubsan_line[LINE_ROOM];

/* The thread whose death callback reports, (pid << 32) | tid, and 1 once it has. */
static _Atomic uint64_t reporting_thread;
static atomic_int death_reported;
static char headline[LINE_ROOM];

/* A text written into a fixed room, cut where the room ends: no C library formatting,
 * since the death callback may run inside a signal handler (AddressSanitizer's own). */
struct text {
  char* bytes;
  size_t room;
  size_t length;
};

static void append(struct text* text, const char* part) {
  const char* const start = part;
  for (; *part != '\0' && text->length + 1 < text->room; ++part) {
    text->bytes[text->length++] = *part;
  }
  /* Cut: no UTF-8 sequence is left half. */
  while (*part != '\0' && part > start && ((unsigned char)*part & 0xC0) == 0x80) {
    --part;
    --text->length;
  }
  text->bytes[text->length] = '\0';
}

/* `value` in `base` (10 or 16), with at least `digits` digits. */
static void append_number(struct text* text, uint64_t value, unsigned base, int digits) {
  char reversed[24];
  int count = 0;
  do {
    reversed[count++] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value != 0 || count < digits);
  char forward[sizeof reversed + 1];
  for (int i = 0; i < count; ++i) {
    forward[i] = reversed[count - 1 - i];
  }
  forward[count] = '\0';
  append(text, forward);
}

/* Copies at most `room` - 1 bytes of `text` up to its end or its first line feed into
 * `line`, without cutting a UTF-8 sequence in two. */
static void copy_line(const char* text, char* line, size_t room) {
  size_t length = 0;
  while (text[length] != '\0' && text[length] != '\n' && length + 1 < room) {
    ++length;
  }
  if (text[length] != '\0' && text[length] != '\n') {
    while (length > 0 && ((unsigned char)text[length] & 0xC0) == 0x80) {
      --length;
    }
  }
  memcpy(line, text, length);
  line[length] = '\0';
}

/* The line of `text` that starts with `lead`, or that holds it when `anywhere`: from the
 * lead on; NULL when there is none. */
static const char* line_with(const char* text, const char* lead, int anywhere) {
  const size_t lead_length = strlen(lead);
  for (const char* line = text; *line != '\0';) {
    const char* end = strchr(line, '\n');
    const size_t length = end != NULL ? (size_t)(end - line) : strlen(line);
    for (size_t at = 0; at + lead_length <= length; ++at) {
      if (memcmp(line + at, lead, lead_length) == 0) {
        return line + at;
      }
      if (!anywhere) {
        break;
      }
    }
    line += length + (end != NULL);
  }
  return NULL;
}

/* The headline of a sanitizer's report: its summary line, else its error line (from
 * "ERROR:" on, past the "==PID==" it leads with), else its first line that is not a rule. */
static void take_headline(const char* text) {
  const char* line = line_with(text, "SUMMARY: ", 0);
  if (line == NULL) {
    line = line_with(text, "ERROR: ", 1);
  }
  for (const char* next = text; line == NULL && *next != '\0';) {
    const char* end = strchr(next, '\n');
    const size_t length = end != NULL ? (size_t)(end - next) : strlen(next);
    if (length > 0 && strspn(next, "=") < length) {
      line = next;
    }
    next += length + (end != NULL);
  }
  copy_line(line != NULL ? line : "", headline, sizeof headline);
}

static void talvenor_crash_handler_on_asan_report(const char* text) {
  if (!atomic_load(&watching) || text == NULL) {
    return;
  }
  if (asan_text == NULL) {
    void* room =
        mmap(NULL, REPORT_ROOM, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) {
      return;
    }
    asan_text = room;
  }
  size_t length = strnlen(text, REPORT_ROOM - 1);
  memcpy(asan_text, text, length);
  asan_text[length] = '\0';
}

/* UndefinedBehaviorSanitizer's report hook: called for each error it reports, before it
 * prints it, while the error's data can be asked for. Exported from the preload library,
 * so that a shared runtime calls this one. */
__attribute__((visibility("default"))) void __ubsan_on_report(void) {
  if (!atomic_load(&watching) || ubsan_report_data == NULL) {
    return;
  }
  const char* kind = NULL;
  const char* message = NULL;
  const char* file = NULL;
  unsigned line = 0;
  unsigned column = 0;
  char* address = NULL;
  ubsan_report_data(&kind, &message, &file, &line, &column, &address);
  if (message == NULL) {
    return;
  }
  /* The place and the message as the runtime prints them; the data hands the message over
   * with its first letter made a capital, which the printed one is not. */
  struct text text = {ubsan_line, sizeof ubsan_line, 0};
  if (address != NULL) {
    append(&text, "0x");
    append_number(&text, (uint64_t)(uintptr_t)address, 16, 12);
  } else if (file != NULL && line != 0) {
    append(&text, file);
    append(&text, ":");
    append_number(&text, line, 10, 1);
    if (column != 0) {
      append(&text, ":");
      append_number(&text, column, 10, 1);
    }
  } else {
    append(&text, file != NULL ? file : "<unknown>");
  }
  append(&text, ": runtime error: ");
  if (message[0] >= 'A' && message[0] <= 'Z') {
    const char first[2] = {(char)(message[0] - 'A' + 'a'), '\0'};
    append(&text, first);
    ++message;
  }
  append(&text, message);
}

static uint64_t this_thread(void) {
  return ((uint64_t)(uint32_t)syscall(SYS_getpid) << 32) | (uint32_t)syscall(SYS_gettid);
}

static void await_report(void) {
  const struct timespec pause = {0, 10 * 1000000L};
  for (long waited = 0; waited < OTHER_DEATH_BOUND_MS && !atomic_load(&death_reported);
       waited += 10) {
    nanosleep(&pause, NULL);
  }
}

/* The runtimes' death callback: the process is ending, its report printed. */
static void talvenor_crash_handler_on_sanitizer_death(void) {
  const uint64_t me = this_thread();
  uint64_t owner = atomic_load(&reporting_thread);
  int mine = 0;
  /* A forked child's own death is its own, whatever its parent did. */
  while (!mine && (owner == 0 || (owner >> 32) != (me >> 32))) {
    mine = atomic_compare_exchange_strong(&reporting_thread, &owner, me);
  }
  if (!mine) {
    /* Another thread reports the process: this one ends it once that is done. A death
     * inside the report itself ends the process at once. */
    if (owner != me) {
      await_report();
    }
    return;
  }
  const char* details = NULL;
  if (asan_text != NULL && asan_report_present != NULL && asan_report_present()) {
    details = asan_text; /* the death follows the report: a recoverable one leaves none */
  } else if (ubsan_line[0] != '\0') {
    details = ubsan_line;
  }
  if (details != NULL) {
    take_headline(details);
  }
  if (headline[0] == '\0') {
    struct text text = {headline, sizeof headline, 0};
    append(&text, runtime_name);
    append(&text, " ended the process");
  }
  if (talvenor_crash_handler_report_details(headline, details) == 0) {
    talvenor_release_crash_signals();
  }
  atomic_store(&death_reported, 1);
}

/* --- The start ---------------------------------------------------------------------- */

/* The loaded sanitizer runtimes, by the names the dynamic linker knows them by. */
struct runtimes {
  const char* paths[RUNTIMES_MAX];
  int count;
};

/* Whether a loaded library's file name is a sanitizer runtime's: GCC's (libasan.so.8,
 * libubsan.so.1, ...) or Clang's shared ones (libclang_rt.asan-x86_64.so, ...). */
static int is_runtime_name(const char* path) {
  const char* name = strrchr(path, '/');
  name = name != NULL ? name + 1 : path;
  static const char* const names[] = {"libasan.so", "libubsan.so",  "liblsan.so",
                                      "libtsan.so", "libhwasan.so", "libclang_rt."};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (strncmp(name, names[i], strlen(names[i])) == 0) {
      return 1;
    }
  }
  return 0;
}

/* Notes each runtime; nothing that takes the dynamic linker's lock is called here, which
 * the iteration holds another of. */
static int collect_runtime(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct runtimes* found = data;
  if (info->dlpi_name != NULL && is_runtime_name(info->dlpi_name) && found->count < RUNTIMES_MAX) {
    found->paths[found->count++] = info->dlpi_name;
  }
  return 0;
}

typedef void* (*open_call)(const char*, int);
typedef int (*close_call)(void*);

/* The setter of the death callback of the runtime loaded from `path`, asked of that
 * runtime itself. dlopen is found at run time, not linked: a static program, which holds no
 * shared runtime, would have to link it with a warning. */
static void* own_setter(const char* path) {
  void* const open_found = dlsym(RTLD_DEFAULT, "dlopen");
  void* const close_found = dlsym(RTLD_DEFAULT, "dlclose");
  if (open_found == NULL || close_found == NULL) {
    return NULL;
  }
  open_call open_library;
  close_call close_library;
  memcpy(&open_library, &open_found, sizeof open_library);
  memcpy(&close_library, &close_found, sizeof close_library);
  void* const library = open_library(path, RTLD_LAZY | RTLD_NOLOAD);
  if (library == NULL) {
    return NULL;
  }
  /* Loaded all along, it stays loaded once this hold on it goes. */
  void* const setter = dlsym(library, "__sanitizer_set_death_callback");
  close_library(library);
  return setter;
}

/* Registers the death callback with the runtime whose setter is `set`, once each. */
static void register_death(void* set, void** registered, int* count) {
  if (set == NULL || *count >= RUNTIMES_MAX) {
    return;
  }
  for (int i = 0; i < *count; ++i) {
    if (registered[i] == set) {
      return;
    }
  }
  registered[(*count)++] = set;
  set_death_callback_call call;
  memcpy(&call, &set, sizeof call);
  call(talvenor_crash_handler_on_sanitizer_death);
}

static void* function_named(const char* name) {
  return dlsym(RTLD_DEFAULT, name);
}

void talvenor_watch_sanitizers(void) {
  /* Every runtime has this one; a process without any is done with at one lookup. */
  void* const first = function_named("__sanitizer_set_death_callback");
  if (first == NULL) {
    return;
  }
  static const struct {
    const char* symbol;
    const char* name;
  } tools[] = {
      {"__asan_init", "AddressSanitizer"},
      {"__hwasan_init", "HWAddressSanitizer"},
      {"__tsan_init", "ThreadSanitizer"},
      {"__msan_init", "MemorySanitizer"},
      {"__lsan_ignore_object", "LeakSanitizer"},
      {"__ubsan_handle_builtin_unreachable", "UndefinedBehaviorSanitizer"},
  };
  for (size_t i = 0; i < sizeof tools / sizeof tools[0]; ++i) {
    if (function_named(tools[i].symbol) != NULL) {
      runtime_name = tools[i].name;
      break;
    }
  }
  void* const present = function_named("__asan_report_present");
  void* const data = function_named("__ubsan_get_current_report_data");
  memcpy(&asan_report_present, &present, sizeof asan_report_present);
  memcpy(&ubsan_report_data, &data, sizeof ubsan_report_data);
  atomic_store(&watching, 1);

  void* const set_error = function_named("__asan_set_error_report_callback");
  if (set_error != NULL) {
    set_error_callback_call call;
    memcpy(&call, &set_error, sizeof call);
    call(talvenor_crash_handler_on_asan_report);
  }
  void* registered[RUNTIMES_MAX];
  int count = 0;
  register_death(first, registered, &count);
  /* Each shared runtime keeps a death callback of its own: the one the lookup found above
   * is the first of them. */
  struct runtimes runtimes = {{NULL}, 0};
  dl_iterate_phdr(collect_runtime, &runtimes);
  for (int i = 0; i < runtimes.count; ++i) {
    register_death(own_setter(runtimes.paths[i]), registered, &count);
  }
}
