#include "support/workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace lv::workers {

namespace {

// One run_parts call. It lives on the caller's stack: workers reach it only
// while it is queued (under the pool's lock) or while a part they took is not
// yet counted done, and the caller waits for both to end.
struct Job {
  Job(const std::function<void(int)>& b, int n) : body(b), parts(n), failed(size_t(n)), left(n) {}
  const std::function<void(int)>& body;
  const int parts;
  std::atomic<int> next{1};  // part 0 is the caller's
  std::vector<std::exception_ptr> failed;
  std::mutex m;
  std::condition_variable all_done;
  int left;  // parts not yet done, under m

  void run(int part) {
    try {
      body(part);
    } catch (...) {
      failed[size_t(part)] = std::current_exception();
    }
    std::lock_guard lock(m);
    if (--left == 0) all_done.notify_all();
  }
};

class Pool {
 public:
  explicit Pool(int n) : size_(n) {
    for (int i = 0; i < n; ++i)
      std::thread([this] {
        pthread_setname_np(pthread_self(), "lv-worker");
        work();
      }).detach();
  }
  int size() const { return size_; }

  void offer(Job* job, int helpers) {
    {
      std::lock_guard lock(m_);
      queue_.push_back(job);
    }
    for (int i = 0; i < std::min(helpers, size_); ++i) wake_.notify_one();
  }

  void withdraw(Job* job) {
    std::lock_guard lock(m_);
    std::erase(queue_, job);
  }

 private:
  [[noreturn]] void work() {
    std::unique_lock lock(m_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      const int part = job->next.fetch_add(1);
      if (part + 1 >= job->parts) queue_.pop_front();
      if (part >= job->parts) continue;
      lock.unlock();
      job->run(part);
      lock.lock();
    }
  }

  const int size_;
  std::mutex m_;
  std::condition_variable wake_;
  std::deque<Job*> queue_;  // jobs that may still have parts nobody took
};

Pool& pool() {
  // Never destroyed: its threads wait on it until the process ends.
  static Pool* const p = new Pool(std::clamp(lv::process::usable_cores(), 1, 64));
  return *p;
}

}  // namespace

void run_parts(int parts, const std::function<void(int)>& body) {
  if (parts <= 0) return;
  if (parts == 1) {
    body(0);
    return;
  }
  Pool& workers = pool();
  Job job(body, parts);
  workers.offer(&job, parts - 1);
  job.run(0);
  for (int part = job.next.fetch_add(1); part < parts; part = job.next.fetch_add(1)) job.run(part);
  workers.withdraw(&job);
  {
    std::unique_lock lock(job.m);
    job.all_done.wait(lock, [&] { return job.left == 0; });
  }
  for (const std::exception_ptr& e : job.failed)
    if (e) std::rethrow_exception(e);
}

int pool_size() {
  return pool().size();
}

struct Lane::Impl {
  struct Call {
    const std::function<void()>* fn;
    std::exception_ptr failed;
    bool done = false;
  };
  std::mutex m;
  std::condition_variable wake, done;
  std::deque<Call*> queue;  // callers wait on theirs, so it holds one per caller
  bool stop = false;
  std::thread thread;

  void work() {
    std::unique_lock lock(m);
    for (;;) {
      wake.wait(lock, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      Call* c = queue.front();
      queue.pop_front();
      lock.unlock();
      try {
        (*c->fn)();
      } catch (...) {
        c->failed = std::current_exception();
      }
      lock.lock();
      c->done = true;
      done.notify_all();
    }
  }
};

Lane::Lane(const std::string& name) : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get(), n = name.substr(0, 15)] {
    pthread_setname_np(pthread_self(), n.c_str());
    impl->work();
  });
}

Lane::~Lane() {
  {
    std::lock_guard lock(impl_->m);
    impl_->stop = true;
  }
  impl_->wake.notify_one();
  impl_->thread.join();
}

void Lane::call(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == impl_->thread.get_id()) {
    fn();
    return;
  }
  Impl::Call c{&fn, nullptr};
  {
    std::unique_lock lock(impl_->m);
    impl_->queue.push_back(&c);
    impl_->wake.notify_one();
    impl_->done.wait(lock, [&] { return c.done; });
  }
  if (c.failed) std::rethrow_exception(c.failed);
}

}  // namespace lv::workers
