#pragma once

// GCC 12 reports Asio's awaitable frames, which are allocated and freed by the frame's own
// operator new and delete, as a mismatched new/delete once they are inlined at -O2 (a false
// positive of the compiler). Every file that writes coroutines includes this.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// GCC 12 also destroys a lambda with init-captures twice when the lambda is a temporary inside
// a co_await expression. Name it first:
//   auto tarefa = [a = pedido.estado.armazenamento, n = std::move(nova)]() mutable { ... };
//   auto r = co_await executar_bloqueante(std::move(tarefa));
