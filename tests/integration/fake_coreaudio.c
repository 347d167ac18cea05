/* A shared library that plays CoreAudio's process objects and the two CoreFoundation
 * calls the microphone probe makes, for tests on any system. The test scripts it through
 * the fake_ca_* functions (found with dlsym on the same library) and reads back what the
 * probe did wrong: any call with an address, size or encoding a real Mac would reject
 * answers with an error status and is counted. */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Keeps one static table of scripted processes and answers the audio property calls from it. A
   caller first asks for the size of the id list, then fetches the list, then queries single ids
   for the input flag or the bundle string. Strings go out as heap objects that CFStringGetCString
   reads and CFRelease frees, so a test can compare the made and released counts to find a leak.
   The state has no lock and carries over between scenarios until fake_ca_reset clears it. */
#define FOURCC(a, b, c, d) \
  (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))
#define SEL_PROCESS_LIST FOURCC('p', 'r', 's', '#')
#define SEL_RUNNING_INPUT FOURCC('p', 'i', 'r', 'i')
#define SEL_BUNDLE_ID FOURCC('p', 'b', 'i', 'd')
#define SCOPE_GLOBAL FOURCC('g', 'l', 'o', 'b')
#define STATUS_UNKNOWN_PROPERTY ((int32_t)FOURCC('w', 'h', 'o', '?'))
#define STATUS_BAD_OBJECT ((int32_t)FOURCC('!', 'o', 'b', 'j'))
#define STRING_MAGIC 0x43465354u
#define MAX_PROCESSES 64

typedef struct {
  uint32_t mSelector;
  uint32_t mScope;
  uint32_t mElement;
} Address;

typedef struct {
  uint32_t magic;
  char* text;
} FakeString;

typedef struct {
  uint32_t id;
  uint32_t running;
  int32_t running_status;
  int has_bundle;
  char* bundle;
} Process;

static Process processes[MAX_PROCESSES];
static int process_count;
static int32_t size_status;
static int32_t list_status;
static uint32_t extra_size_bytes;
static int strings_made;
static int strings_released;
static int bad_calls;
static int bundle_reads;

/* The loop needs the old process_count to find the bundle copies, so it must run before the count
   is zeroed. Strings already handed out are not tracked here and still belong to whoever read
   them. */
void fake_ca_reset(void) {
  for (int i = 0; i < process_count; ++i) free(processes[i].bundle);
  memset(processes, 0, sizeof processes);
  process_count = 0;
  size_status = 0;
  list_status = 0;
  extra_size_bytes = 0;
  strings_made = 0;
  strings_released = 0;
  bad_calls = 0;
  bundle_reads = 0;
}

/* A process object; bundle NULL: it has no bundle identifier. */
void fake_ca_add(uint32_t id, uint32_t running, const char* bundle, int32_t running_status) {
  /* Beyond 64 entries the call is ignored without a sign, so a larger script would list fewer
     processes than it added. */
  if (process_count >= MAX_PROCESSES) return;
  Process* p = &processes[process_count++];
  p->id = id;
  p->running = running;
  p->running_status = running_status;
  p->has_bundle = bundle != NULL;
  p->bundle = bundle ? strdup(bundle) : NULL;
}

void fake_ca_fail_size(int32_t status) {
  size_status = status;
}
void fake_ca_fail_list(int32_t status) {
  list_status = status;
}
/* The size query announces this many bytes more than the list holds. */
void fake_ca_pad_size(uint32_t bytes) {
  extra_size_bytes = bytes;
}

int fake_ca_strings_made(void) {
  return strings_made;
}
int fake_ca_strings_released(void) {
  return strings_released;
}
int fake_ca_bad_calls(void) {
  return bad_calls;
}
int fake_ca_bundle_reads(void) {
  return bundle_reads;
}

/* Shared check of the two property calls: global scope, element 0 and no qualifier. The selector
   and the object are left to the callers. */
static int address_ok(const Address* a, uint32_t qualifier_size, const void* qualifier) {
  return a && a->mScope == SCOPE_GLOBAL && a->mElement == 0 && qualifier_size == 0 &&
         qualifier == NULL;
}

/* With duplicate ids the entry added first answers. */
static Process* find(uint32_t id) {
  for (int i = 0; i < process_count; ++i) {
    if (processes[i].id == id) return &processes[i];
  }
  return NULL;
}

int32_t AudioObjectGetPropertyDataSize(uint32_t object, const Address* address,
                                       uint32_t qualifier_size, const void* qualifier,
                                       uint32_t* out_size) {
  /* Object 1 is CoreAudio's system object, the one that owns the process list. */
  if (!address_ok(address, qualifier_size, qualifier) || object != 1 ||
      address->mSelector != SEL_PROCESS_LIST || !out_size) {
    ++bad_calls;
    return STATUS_UNKNOWN_PROPERTY;
  }
  /* The scripted failure comes after the argument check, so a malformed call is still counted, and
     out_size stays unwritten. */
  if (size_status != 0) return size_status;
  *out_size = (uint32_t)process_count * 4 + extra_size_bytes;
  return 0;
}

int32_t AudioObjectGetPropertyData(uint32_t object, const Address* address, uint32_t qualifier_size,
                                   const void* qualifier, uint32_t* io_size, void* out) {
  if (!address_ok(address, qualifier_size, qualifier) || !io_size || !out) {
    ++bad_calls;
    return STATUS_UNKNOWN_PROPERTY;
  }
  if (address->mSelector == SEL_PROCESS_LIST) {
    /* A buffer larger than the list is accepted. With three processes and 8 padding bytes the size
       query says 20, while this call fills 12 and sets io_size to 12, so a reader must use the
       returned size. */
    if (object != 1 || *io_size < (uint32_t)process_count * 4) {
      ++bad_calls;
      return STATUS_UNKNOWN_PROPERTY;
    }
    if (list_status != 0) return list_status;
    uint32_t* ids = (uint32_t*)out;
    for (int i = 0; i < process_count; ++i) ids[i] = processes[i].id;
    *io_size = (uint32_t)process_count * 4;
    return 0;
  }
  Process* p = find(object);
  /* An unknown id gives an error but is not counted as a bad call. */
  if (!p) return STATUS_BAD_OBJECT;
  if (address->mSelector == SEL_RUNNING_INPUT) {
    if (*io_size != 4) {
      ++bad_calls;
      return STATUS_UNKNOWN_PROPERTY;
    }
    if (p->running_status != 0) return p->running_status;
    *(uint32_t*)out = p->running;
    return 0;
  }
  if (address->mSelector == SEL_BUNDLE_ID) {
    /* Counted before the size check, so rejected reads are included. */
    ++bundle_reads;
    if (*io_size != sizeof(void*)) {
      ++bad_calls;
      return STATUS_UNKNOWN_PROPERTY;
    }
    if (!p->has_bundle) {
      /* What a process without an identifier gives: an error, the reference untouched. */
      return STATUS_UNKNOWN_PROPERTY;
    }
    /* Each successful read makes a new string that the caller owns and must pass to CFRelease. */
    FakeString* s = (FakeString*)malloc(sizeof *s);
    s->magic = STRING_MAGIC;
    s->text = strdup(p->bundle);
    ++strings_made;
    *(FakeString**)out = s;
    return 0;
  }
  ++bad_calls;
  return STATUS_UNKNOWN_PROPERTY;
}

unsigned char CFStringGetCString(const void* string, char* buffer, long buffer_size,
                                 uint32_t encoding) {
  const FakeString* s = (const FakeString*)string;
  if (!s || s->magic != STRING_MAGIC || encoding != 0x08000100u || !buffer || buffer_size <= 0) {
    ++bad_calls;
    return 0;
  }
  size_t need = strlen(s->text) + 1;
  /* A short buffer is an ordinary refusal, not a bad call: a five-byte text needs six bytes with
     its terminator, and nothing is written when they do not fit. */
  if (need > (size_t)buffer_size) return 0;
  memcpy(buffer, s->text, need);
  return 1;
}

void CFRelease(const void* ref) {
  FakeString* s = (FakeString*)ref;
  /* NULL or a reference without the magic word is counted and left alone, so it does not add to
     strings_released. */
  if (!s || s->magic != STRING_MAGIC) {
    ++bad_calls;
    return;
  }
  s->magic = 0;
  free(s->text);
  free(s);
  ++strings_released;
}
