#pragma once

#include <QString>

namespace hcs::log {

inline constexpr const char* kUsuario = "automata";
inline constexpr const char* kKindUpdate = "UPD_FROM_NORVELO";
inline constexpr const char* kKindInsert = "INS_FROM_NORVELO";

// Writes one row into Norvelo.logs: "automata", `descripcion`, the timestamp text of the local
// time of the call, `tipo_mensaje`, all bound as text, through Frm_main's stock query object,
// whose statement and result it replaces. Never throws: returns false when the row could not
// be written (no main window, server unreachable, statement refused), so that the caller can
// count a change that lacks its log row.
[[nodiscard]] bool insert_log(const QString& descripcion, const QString& tipo_mensaje) noexcept;

} // namespace hcs::log
