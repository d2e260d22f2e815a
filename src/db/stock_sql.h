#pragma once

// Tables, columns and statements of the stock database `Norvelo`. Every `?` is a bound
// parameter. `nhc` is compared as text where a statement says so, and as a number elsewhere:
// as texts 042 and 42 differ, as numbers they are equal.

namespace hcs::db::stock {

inline constexpr const char* kTableAct = "stock_hcs_act";
inline constexpr const char* kTablePasv = "stock_hcs_pasv";
inline constexpr const char* kColEstado = "estado";

// Lookups of the status cascade; each reads `estado`. Param: the record number, as text for
// the "prestado" lookups and as a number for the others.
inline constexpr const char* kLookupActPrestadoSql =
    "SELECT estado FROM Norvelo.stock_hcs_act WHERE nhc = ? AND activo IN (25, 3, 9, 10, 11, 12, "
    "29, 28)";
inline constexpr const char* kLookupPasvPrestadoSql =
    "SELECT estado FROM Norvelo.stock_hcs_pasv WHERE nhc = ? AND activo IN (25, 3, 9, 10, 11, 12, "
    "29, 28)";
inline constexpr const char* kLookupActHospitalSql =
    "SELECT estado FROM Norvelo.stock_hcs_act WHERE nhc = ? AND activo IN (16, 5, 6)";
inline constexpr const char* kLookupActArchivoSql =
    "SELECT estado FROM Norvelo.stock_hcs_act WHERE nhc = ? AND activo IN (1, 8)";
inline constexpr const char* kLookupPasvHospitalSql =
    "SELECT estado FROM Norvelo.stock_hcs_pasv WHERE nhc = ? AND activo IN (16, 5, 6)";
inline constexpr const char* kLookupActOtherSql =
    "SELECT estado FROM Norvelo.stock_hcs_act WHERE nhc = ? AND activo <> 4";
inline constexpr const char* kLookupPasvOtherSql =
    "SELECT estado FROM Norvelo.stock_hcs_pasv WHERE nhc = ? AND activo <> 4";

// Every row of the record, in any status. Params: status code (number), status text,
// record number (number).
inline constexpr const char* kUpdateActSql =
    "UPDATE Norvelo.stock_hcs_act SET activo = ?, estado = ? WHERE nhc = ?";
inline constexpr const char* kUpdatePasvSql =
    "UPDATE Norvelo.stock_hcs_pasv SET activo = ?, estado = ? WHERE nhc = ?";

// Insert fallback: whether the record has any row in stock_hcs_pasv. Param: record number
// (number).
inline constexpr const char* kFallbackLookupSql =
    "SELECT estado FROM Norvelo.stock_hcs_pasv WHERE nhc = ?";

// Params: nhc (text), caja (text), fecha_hora (timestamp text), activo (number), estado (text).
inline constexpr const char* kInsertActSql = "INSERT INTO Norvelo.stock_hcs_act (nhc, caja, "
                                             "fecha_hora, activo, estado) VALUES (?, ?, ?, ?, ?)";
inline constexpr const char* kInsertPasvSql = "INSERT INTO Norvelo.stock_hcs_pasv (nhc, caja, "
                                              "fecha_hora, activo, estado) VALUES (?, ?, ?, ?, ?)";

// The audit row. Params, all text: usuario, descripcion, fecha_hora, tipo_mensaje.
inline constexpr const char* kInsertLogSql =
    "INSERT INTO Norvelo.logs (usuario, descripcion, fecha_hora, tipo_mensaje) VALUES (?, ?, ?, ?)";

} // namespace hcs::db::stock
