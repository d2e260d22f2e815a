#pragma once

// Small helpers that GoogleTest tests share: how a QString is shown in a failure, and the
// message of the error that a call throws.

#include "db/db_error.h"

#include <QString>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <typeinfo>
#include <utility>

// GoogleTest shows a QString as its text, quoted.
void PrintTo(const QString& s, std::ostream* os);

namespace hcs::test {

// The message of the `E` that `f()` throws, or nullopt when `f()` returns normally, for a
// case that may or may not fail; an error of another type goes on up to the test.
template <class E = db::DbError, class F> std::optional<QString> thrown_message(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.message();
    }
    return std::nullopt;
}

// The message of the `E` that `f()` throws. Fails the test (and returns a null QString) when
// `f()` returns normally.
template <class E = db::DbError, class F> QString error_of(F&& f) {
    if (std::optional<QString> m = thrown_message<E>(std::forward<F>(f)))
        return *m;
    ADD_FAILURE() << "no " << typeid(E).name() << " thrown";
    return {};
}

} // namespace hcs::test
