#pragma once

// Tables, columns and statements of the production database. It is only read. Tables are named
// with database and schema, so they are reached whatever the connection's catalog is.
// Every `?` is a bound parameter; the batch number and the record number go as numbers.

namespace hcs::db::production {

inline constexpr const char* kColNhc = "NHC";
inline constexpr const char* kColNumCaja = "NumCaja";
inline constexpr const char* kColNombre = "nombre";

// Daily-batch lookup; only whether a row comes back is used. Param: batch number.
inline constexpr const char* kDailyBatchSql =
    "SELECT * FROM [PRODUCCIONNORVELO].[dbo].[lotes] WHERE idlote = ? AND DAT = 'NorveloDiario'";

// Volume names of a batch, the greatest first. Param: batch number.
inline constexpr const char* kVolumeNameSql =
    "SELECT DISTINCT v.nombre FROM [PRODUCCIONNORVELO].[dbo].[Volumen] v "
    "INNER JOIN [PRODUCCIONNORVELO].[dbo].lotesvolumen l ON l.idvolumen = v.idvolumen "
    "WHERE l.idlote = ? ORDER BY v.nombre DESC";

// The distinct record numbers of a batch, in the server's order. Param: batch number.
inline constexpr const char* kRecordListSql =
    "SELECT DISTINCT NHC FROM [PRODUCCIONNORVELO].[dbo].[loteado] "
    "WHERE Numlote = ? AND nhc IS NOT NULL";

// Box number of a record, in any batch. Param: record number.
inline constexpr const char* kBoxNumberSql =
    "SELECT NumCaja FROM [PRODUCCIONNORVELO].[dbo].[loteado] "
    "WHERE es_norvelo = 1 AND (Incidencia IS NULL OR Incidencia = 0) AND NHC = ?";

} // namespace hcs::db::production
