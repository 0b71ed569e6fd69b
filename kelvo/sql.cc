/*
 * Wraps one SQLite prepared statement on a connection that it uses but never closes. The statement
 * is compiled either at construction or, when only its text was stored, by LazyInit at the first
 * bind or step. The usual cycle is to bind, step with Execute or FetchRow, read the columns of the
 * current row, and Reset before binding again. Binding and stepping leave their SQLite code in
 * last_error_code_; the column readers neither prepare nor record anything, so they need a
 * statement that stands on a row.
 */
#include "kelvo/sql.h"

#include <cassert>
#include <string>

#include "kelvo/util/string.h"

namespace sqlite {

Sql::Sql(sqlite3 *database, const std::string &statement)
    : database_(NULL),
      statement_(NULL),
      query_string_(NULL),
      last_error_code_(0) {
  // The result is dropped because a constructor cannot return it: after a failure statement_ stays
  // NULL and last_error_code_ holds the reason.
  Init(database, statement);
}

Sql::~Sql() {
  last_error_code_ = sqlite3_finalize(statement_);
}

bool Sql::Init(const char *statement) {
  assert(NULL == statement_);
  assert(NULL != database_);

  // The length -1 makes SQLite read up to the NUL, and the NULL tail argument means that text
  // after the first statement is ignored. SQLite keeps its own copy, so the text may go away
  // afterwards.
  last_error_code_ =
      sqlite3_prepare_v2(database_, statement, -1, &statement_, NULL);
  return Successful();
}

bool Sql::Init(sqlite3 *database, const std::string &statement) {
  database_ = database;
  return Init(statement.c_str());
}

// Makes no SQLite call, so a syntax error in the text shows up only at the first bind or step.
// Only the pointer is stored.
void Sql::DeferredInit(sqlite3 *database, const char *statement) {
  assert(NULL == database_);
  assert(NULL != database);
  assert(NULL != statement);
  database_ = database;
  query_string_ = statement;
}

bool Sql::LazyInit() {
  if (IsInitialized()) return true;
  assert(NULL != database_);
  // A statement prepared at construction keeps no text: its failure stays.
  if (NULL == query_string_) return false;
  // Text that is empty or only a comment compiles to SQLITE_OK with a NULL statement, hence the
  // second test.
  return Init(query_string_) && IsInitialized();
}

// Takes a single step. SQLITE_ROW counts as success too, so a query returns true with its first
// row current.
bool Sql::Execute() {
  if (!LazyInit()) return false;
  last_error_code_ = sqlite3_step(statement_);
  return Successful();
}

// False means either the end of the rows or an error; GetLastError() tells them apart, with
// SQLITE_DONE for the end.
bool Sql::FetchRow() {
  if (!LazyInit()) return false;
  last_error_code_ = sqlite3_step(statement_);
  return SQLITE_ROW == last_error_code_;
}

bool Sql::Reset() {
  // Nothing to reset on an unprepared statement; a failed preparation stays
  // visible.
  if (!IsInitialized()) return Successful();
  // sqlite3_reset repeats the error of a failed last step, so false here can refer to that step
  // although the statement is ready to run again. Bound values survive the reset.
  last_error_code_ = sqlite3_reset(statement_);
  return Successful();
}

// The message belongs to the connection: a later call by another statement on it may have replaced
// the text.
std::string Sql::GetLastErrorMsg() const {
  return std::string(sqlite3_errmsg(database_));
}

// Steps from the current position to the end and does not reset, so rows fetched earlier are
// missing. One row with a = 1 and b = NULL gives the lines "a | b", "1 | [NULL]" and "Retrieved
// Rows: 1"; without rows there is no header line.
std::string Sql::DebugResultTable() {
  std::string result;
  unsigned rows = 0;

  while (FetchRow()) {
    const int columns = sqlite3_column_count(statement_);
    if (rows == 0) {
      for (int i = 0; i < columns; ++i) {
        if (i > 0) result += " | ";
        const char *name = sqlite3_column_name(statement_, i);
        result += (name != NULL) ? name : "";
      }
      result += "\n";
    }
    for (int i = 0; i < columns; ++i) {
      if (i > 0) result += " | ";
      switch (sqlite3_column_type(statement_, i)) {
        case SQLITE_INTEGER:
          result += StringifyInt(RetrieveInt64(i));
          break;
        case SQLITE_FLOAT:
          result += StringifyDouble(RetrieveDouble(i));
          break;
        case SQLITE_TEXT: {
          const unsigned char *text = RetrieveText(i);
          result += std::string(reinterpret_cast<const char *>(text),
                                RetrieveBytes(i));
          break;
        }
        case SQLITE_BLOB:
          result += "[BLOB data]";
          break;
        default:
          result += "[NULL]";
          break;
      }
    }
    result += "\n";
    ++rows;
  }

  result += "Retrieved Rows: " + StringifyInt(rows);
  return result;
}

// SQLITE_STATIC means that SQLite keeps the pointer: the buffer must stay unchanged until the
// statement has run or the parameter is bound anew. Parameter indexes start at 1, column indexes
// at 0.
bool Sql::BindBlob(const int index, const void *value, const unsigned size) {
  if (!LazyInit()) return false;
  last_error_code_ = sqlite3_bind_blob(statement_, index, value,
                                       static_cast<int>(size), SQLITE_STATIC);
  return Successful();
}

// SQLite copies the bytes before returning, so the buffer may be reused at once.
bool Sql::BindBlobTransient(const int index, const void *value,
                            const unsigned size) {
  if (!LazyInit()) return false;
  last_error_code_ = sqlite3_bind_blob(
      statement_, index, value, static_cast<int>(size), SQLITE_TRANSIENT);
  return Successful();
}

bool Sql::BindDouble(const int index, const double value) {
  if (!LazyInit()) return false;
  last_error_code_ = sqlite3_bind_double(statement_, index, value);
  return Successful();
}

bool Sql::BindInt(const int index, const int value) {
  if (!LazyInit()) return false;
  last_error_code_ = sqlite3_bind_int(statement_, index, value);
  return Successful();
}

bool Sql::BindInt64(const int index, const sqlite3_int64 value) {
  if (!LazyInit()) return false;
  last_error_code_ = sqlite3_bind_int64(statement_, index, value);
  return Successful();
}

bool Sql::BindNull(const int index) {
  if (!LazyInit()) return false;
  last_error_code_ = sqlite3_bind_null(statement_, index);
  return Successful();
}

bool Sql::BindTextTransient(const int index, const std::string &value) {
  return BindTextTransient(index, value.data(),
                           static_cast<int>(value.length()));
}

bool Sql::BindTextTransient(const int index, const char *value,
                            const int size) {
  return BindText(index, value, size, SQLITE_TRANSIENT);
}

bool Sql::BindText(const int index, const std::string &value) {
  return BindText(index, value.data(), static_cast<int>(value.length()),
                  SQLITE_STATIC);
}

// The other text binders end here; dtor decides between borrowing (SQLITE_STATIC), copying
// (SQLITE_TRANSIENT) and a function that releases the text.
bool Sql::BindText(const int index, const char *value, const int size,
                   void (*dtor)(void *)) {
  if (!LazyInit()) return false;
  last_error_code_ = sqlite3_bind_text(statement_, index, value, size, dtor);
  return Successful();
}

// Ask for the type before reading the value, since a converting read can leave the reported type
// undefined.
int Sql::RetrieveType(const int idx_column) const {
  return sqlite3_column_type(statement_, idx_column);
}

int Sql::RetrieveBytes(const int idx_column) const {
  return sqlite3_column_bytes(statement_, idx_column);
}

// The pointer belongs to SQLite and ends with the next step, reset or finalize, or with a type
// conversion of the column.
const void *Sql::RetrieveBlob(const int idx_column) const {
  return sqlite3_column_blob(statement_, idx_column);
}

double Sql::RetrieveDouble(const int idx_column) const {
  return sqlite3_column_double(statement_, idx_column);
}

int Sql::RetrieveInt(const int idx_column) const {
  return sqlite3_column_int(statement_, idx_column);
}

sqlite3_int64 Sql::RetrieveInt64(const int idx_column) const {
  return sqlite3_column_int64(statement_, idx_column);
}

const unsigned char *Sql::RetrieveText(const int idx_column) const {
  return sqlite3_column_text(statement_, idx_column);
}

// Fetches the text before the byte count, so that the count refers to the text after any
// conversion to UTF-8.
std::string Sql::RetrieveString(const int idx_column) const {
  const unsigned char *text = RetrieveText(idx_column);
  // Callers test for NULL first; a damaged file must still not crash them.
  if (text == NULL) return std::string();
  // The byte count keeps text with embedded NUL characters whole.
  return std::string(reinterpret_cast<const char *>(text),
                     RetrieveBytes(idx_column));
}

// SQLite reads NULL as 0, so the type test is what keeps a stored 0 distinct from val_null.
int Sql::RetrieveNullableInt(const int idx_column, const int val_null) const {
  if (RetrieveType(idx_column) == SQLITE_NULL) return val_null;
  return RetrieveInt(idx_column);
}

template <>
bool Sql::Bind<int>(const int index, const int &value) {
  return BindInt64(index, value);
}

// For example, 3000000000 is stored as -1294967296; casting the int read back to unsigned int
// restores it.
template <>
bool Sql::Bind<unsigned int>(const int index, const unsigned int &value) {
  // Stored through the signed 32-bit pattern so that it reads back as int.
  return BindInt64(index, static_cast<int>(value));
}

template <>
bool Sql::Bind<long>(const int index, const long &value) {  // NOLINT
  return BindInt64(index, value);
}

// Where long has 64 bits, values from 2^63 up are stored as negative numbers and SQL orders them
// below zero; Retrieve<unsigned long> casts them back.
template <>
bool Sql::Bind<unsigned long>(const int index,  // NOLINT
                              const unsigned long &value) {  // NOLINT
  return BindInt64(index, static_cast<sqlite3_int64>(value));
}

template <>
bool Sql::Bind<float>(const int index, const float &value) {
  return BindDouble(index, value);
}

template <>
bool Sql::Bind<double>(const int index, const double &value) {
  return BindDouble(index, value);
}

// Copies the string, so a temporary may be passed, unlike with BindText.
template <>
bool Sql::Bind<std::string>(const int index, const std::string &value) {
  return BindTextTransient(index, value);
}

template <>
int Sql::Retrieve<int>(const int index) const {
  return static_cast<int>(RetrieveInt64(index));
}

template <>
long Sql::Retrieve<long>(const int index) const {  // NOLINT
  return RetrieveInt64(index);
}

template <>
unsigned long Sql::Retrieve<unsigned long>(const int index) const {  // NOLINT
  return static_cast<unsigned long>(RetrieveInt64(index));  // NOLINT
}

template <>
float Sql::Retrieve<float>(const int index) const {
  return static_cast<float>(RetrieveDouble(index));
}

template <>
double Sql::Retrieve<double>(const int index) const {
  return RetrieveDouble(index);
}

template <>
std::string Sql::Retrieve<std::string>(const int index) const {
  return RetrieveString(index);
}

}  // namespace sqlite
