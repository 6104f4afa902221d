#include "call_router.hpp"

#include <utility>

namespace zilvane::node::shell {

void CallRouter::settle(Book& book, Id id, const Outcome& outcome) {
  auto it = book.open.find(id);
  if (it == book.open.end()) return;
  std::unique_ptr<Answer> reply = std::move(it->second);
  book.open.erase(it);
  if (outcome.ok) reply->ok(outcome.value);
  else reply->fail(outcome.value);
}

void CallRouter::post_settle(const Post& post, std::weak_ptr<Book> book, Id id, Outcome outcome) {
  // Only the number, the outcome and a weak hold on the book travel; the
  // hold is locked on the window's thread alone, so the book and its
  // replies are always released there.
  post([book = std::move(book), id, outcome = std::move(outcome)] {
    if (std::shared_ptr<Book> open = book.lock()) settle(*open, id, outcome);
  });
}

CallRouter::CallRouter(Post post) : post_(std::move(post)), book_(std::make_shared<Book>()) {}

CallRouter::~CallRouter() = default;

CallRouter::Id CallRouter::keep(std::unique_ptr<Answer> reply) {
  const Id id = book_->next++;
  book_->open.emplace(id, std::move(reply));
  return id;
}

void CallRouter::answer(Id id, const Outcome& outcome) { settle(*book_, id, outcome); }

void CallRouter::answer_later(Id id, Outcome outcome) const { post_settle(post_, book_, id, std::move(outcome)); }

void CallRouter::call(Dispatcher& dispatcher, std::string_view name, std::string args_json,
                      std::unique_ptr<Answer> reply) {
  const Id id = keep(std::move(reply));
  dispatcher.invoke(name, std::move(args_json), [post = post_, book = std::weak_ptr<Book>(book_), id](Outcome out) {
    post_settle(post, book, id, std::move(out));
  });
}

void CallRouter::clear() { book_->open.clear(); }

std::size_t CallRouter::waiting() const { return book_->open.size(); }

}  // namespace zilvane::node::shell
