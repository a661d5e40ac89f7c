// The other process of the shared-memory tests.
//
//   shm_peer write <info string> <writer> <count> [<longest>]
//       opens a client and posts <count> numbered messages of 4 to 5000
//       (or <longest>) bytes (shm_messages.h), some of them in two parts
//   shm_peer serve <server name>
//       creates a server, prints its info string on a line and serves
//       until it is killed
//   shm_peer serve-and-stop-reading <server name>
//       the same, but at its first notification it takes the region's read
//       lock, as a receive does, and stops itself (SIGSTOP) holding it
//   shm_peer grow-and-stop <info string> <mapping name> <writer>
//       posts numbered messages while they fit into the region as it is,
//       prints "posted <count>", then grows the region as a writer does,
//       holding both locks, and stops itself (SIGSTOP) in the middle
//   shm_peer corrupt <mapping name> <field> <value>
//       writes <value> into a header field of the region, into the length
//       word at its read offset (field "length"), or into the kind or the
//       word of a lock ("readLock.kind", "serverLife.word", ...)
//   shm_peer free-write-lock <mapping name>
//       waits until a writer has held the write lock for 100 ms (waiting
//       for room), then clears the lock's word, as a buggy process might
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <conduo/conduo.h>
#include <conduo/response_loop.h>

#include "local/shared_mem_region.h"
#include "platform/named_objects.h"
#include "platform/os.h"
#include "shm_messages.h"

namespace {

void print_error(void *, int code, const char *text) { std::fprintf(stderr, "shm_peer: %d %s\n", code, text); }

int write_messages(const char *info, int writer, int count, int longest) {
  conduo_client_t *client = conduo_open_client(info, nullptr, print_error);
  if (!client) return 2;
  int failed = 0;
  for (int seq = 0; seq < count && !failed; ++seq) {
    std::string text = shm_test::message_text(writer, seq, longest);
    int result;
    int fullFor = 0;
    do {
      if (seq % 3 == 1 && text.size() > 8) {
        // Two parts, given last first: the head travels in parts[1].
        std::size_t cut = text.size() / 2;
        int lengths[] = {static_cast<int>(text.size() - cut), static_cast<int>(cut)};
        void *parts[] = {&text[cut], &text[0]};
        result = conduo_post_message_ex(client, 0, 2, lengths, parts);
      } else {
        result = conduo_post_message(client, text.data(), static_cast<int>(text.size()));
      }
      // -11: the region is full at its maximum; the server drains it.
      if (result == -11) os_sleep(1);
    } while (result == -11 && ++fullFor < 30000);
    if (result != 0) {
      std::fprintf(stderr, "shm_peer: writer %d message %d: %d\n", writer, seq, result);
      failed = 3;
    }
  }
  conduo_close_client(client);
  return failed;
}

int drain(conduo_server_t *server) {
  char *data;
  while (conduo_receive_message_ex(server, &data) >= 0) {
  }
  return 0;
}

// The region of a server name or mapping name, mapped as a client maps it.
bool map_region(const std::string &mappingName, CSharedMemObject *object) {
  SharedMemHeader header;
  return object->Open(mappingName.c_str()) == 0 && object->Peek(&header) && object->Map(header.maxSize);
}

int serve(const char *name, bool stopReading) {
  ivo_response_loop_t *loop = ivo_response_loop_create();
  if (!loop || conduo_pt_init(loop) != 0) return 2;
  std::string string = std::string("(-server_name=") + name + ")";
  struct Served {
    conduo_server_t *server = nullptr;
    std::string mapping;  // when it stops in its first read
  } served;
  if (stopReading) served.mapping = std::string("Global\\pfchan_sm_mapping_object_") + name;
  served.server = conduo_create_server(2, string.c_str(), 0, 0, &served, [](void *arg) {
    auto *s = static_cast<Served *>(arg);
    CSharedMemObject object;
    if (!s->mapping.empty() && map_region(s->mapping, &object)) {
      CSharedMemRegion region = object.Region();
      if (region.LockRead(kShmemLockWaitMs) == 0) raise(SIGSTOP);
    }
    return drain(s->server);
  }, nullptr, print_error);
  if (!served.server) return 3;
  std::printf("%s\n", conduo_get_server_info_string(served.server));
  std::fflush(stdout);
  ivo_response_loop_run(loop);  // until killed
  return 0;
}

// Commits for real, then stops the process.
class StoppingBacking : public CSharedMemBacking {
 public:
  explicit StoppingBacking(CSharedMemObject *object) : object_(object) {}
  int64_t CommittedSize() override { return object_->CommittedSize(); }
  bool Commit(int64_t bytes) override {
    bool committed = object_->Commit(bytes);
    raise(SIGSTOP);
    return committed;
  }

 private:
  CSharedMemObject *object_;
};

int grow_and_stop(const char *info, const char *mappingName, int writer) {
  conduo_client_t *client = conduo_open_client(info, nullptr, print_error);
  CSharedMemObject object;
  if (!client || !map_region(mappingName, &object)) return 2;
  CSharedMemRegion region = object.Region();
  int seq = 0;
  for (;; ++seq) {
    std::string text = shm_test::message_text(writer, seq);
    CSharedMemRegion::Ring ring;
    if (!region.Snapshot(&ring)) return 3;
    if (ring.Free() <= CSharedMemRegion::RecordSize(static_cast<int64_t>(text.size()))) break;
    if (conduo_post_message(client, text.data(), static_cast<int>(text.size())) != 0) return 4;
  }
  std::printf("posted %d\n", seq);
  std::fflush(stdout);
  StoppingBacking stopping(&object);
  SharedMemHeader *header = region.Header();
  CSharedMemRegion growing(region.Control(), header, header->maxSize, &stopping);
  if (growing.LockWrite(kShmemLockWaitMs) != 0 || growing.LockRead(kShmemLockWaitMs) != 0) return 5;
  growing.Grow(CSharedMemRegion::RecordSize(static_cast<int64_t>(shm_test::message_text(writer, seq).size())));
  return 6;  // killed before
}

int corrupt(const char *mappingName, const std::string &field, long long value) {
  shm_region region;
  if (shm_region_open(&region, mappingName) != 0) return 2;
  int64_t size = shm_region_committed(&region) - kShmemControlSize;
  if (size < kShmemHeaderSize || !shm_region_map(&region, static_cast<uint64_t>(kShmemControlSize + size))) return 3;
  auto *header = reinterpret_cast<SharedMemHeader *>(region.view + kShmemControlSize);
  auto word = static_cast<int32_t>(value);
  struct Field {
    const char *name;
    int32_t *at;
  } fields[] = {
      {"magic", &header->magic},           {"capacity", &header->capacity},
      {"maxSize", &header->maxSize},       {"readOffset", &header->readOffset},
      {"writeOffset", &header->writeOffset}, {"writers", &header->writers},
  };
  int result = 4;
  for (const Field &f : fields) {
    if (field == f.name) {
      __atomic_store_n(f.at, word, __ATOMIC_SEQ_CST);
      result = 0;
    }
  }
  auto *control = reinterpret_cast<SharedMemControl *>(region.view);
  struct Lock {
    const char *name;
    shared_lock *lock;
  } locks[] = {{"readLock", &control->readLock},
               {"writeLock", &control->writeLock},
               {"announceLock", &control->announceLock},
               {"serverLife", &control->serverLife}};
  for (const Lock &l : locks) {
    std::string name = l.name;
    if (field == name + ".kind") __atomic_store_n(&l.lock->mutex.__data.__kind, word, __ATOMIC_SEQ_CST);
    if (field == name + ".word") __atomic_store_n(&l.lock->mutex.__data.__lock, word, __ATOMIC_SEQ_CST);
    if (field == name + ".kind" || field == name + ".word") result = 0;
  }
  if (field == "length") {
    int32_t read = header->readOffset;
    if (read < 0 || read + 4 > size - kShmemHeaderSize) return 5;
    std::memcpy(reinterpret_cast<char *>(header) + kShmemHeaderSize + read, &word, 4);
    result = 0;
  }
  shm_region_close(&region);
  return result;
}

int free_write_lock(const char *mappingName) {
  CSharedMemObject object;
  if (!map_region(mappingName, &object)) return 2;
  CSharedMemRegion region = object.Region();
  SharedMemHeader *header = region.Header();
  int32_t lastWrite = -1;
  long long since = 0;
  for (const long long end = os_monotonic_ms() + 30000; os_monotonic_ms() < end; os_sleep(5)) {
    int32_t write = region.Load(header->writeOffset);
    if (region.Load(header->writers) != 1 || write != lastWrite) {
      lastWrite = write;
      since = os_monotonic_ms();
    } else if (os_monotonic_ms() - since >= 100) {
      __atomic_store_n(&region.Control()->writeLock.mutex.__data.__lock, 0, __ATOMIC_SEQ_CST);
      return 0;
    }
  }
  return 3;
}

}  // namespace

int main(int argc, char **argv) {
  conduo_pp_init();
  int result = 1;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && (argc == 5 || argc == 6)) {
    result = write_messages(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                            argc == 6 ? std::atoi(argv[5]) : shm_test::kLongest);
  } else if ((mode == "serve" || mode == "serve-and-stop-reading") && argc == 3) {
    result = serve(argv[2], mode != "serve");
  } else if (mode == "grow-and-stop" && argc == 5) {
    result = grow_and_stop(argv[2], argv[3], std::atoi(argv[4]));
  } else if (mode == "corrupt" && argc == 5) {
    result = corrupt(argv[2], argv[3], std::atoll(argv[4]));
  } else if (mode == "free-write-lock" && argc == 3) {
    result = free_write_lock(argv[2]);
  } else {
    std::fprintf(stderr,
                 "usage: shm_peer write|serve|serve-and-stop-reading|grow-and-stop|corrupt|free-write-lock ...\n");
  }
  conduo_pp_uninit();
  return result;
}
