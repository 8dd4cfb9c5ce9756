#pragma once

#include <mysql.h>

#include <span>
#include <string>
#include <vector>

#include "db/database.h"

namespace kelto::db {

// datetime values carry no zone: they are the local wall clock, to the millisecond.
MYSQL_TIME ToLocalDatetime(Time at);
Time FromLocalDatetime(const MYSQL_TIME& local);

// The MYSQL_BIND array for a statement's parameters, with the storage it points into. The
// parameters must outlive it.
class ParamBinds {
 public:
  explicit ParamBinds(std::span<const Param> params);
  ParamBinds(const ParamBinds&) = delete;
  ParamBinds& operator=(const ParamBinds&) = delete;

  MYSQL_BIND* data() { return binds_.empty() ? nullptr : binds_.data(); }

 private:
  struct Slot {
    signed char flag = 0;
    MYSQL_TIME time{};
    unsigned long length = 0;
  };
  std::vector<MYSQL_BIND> binds_;
  std::vector<Slot> slots_;  // sized once: binds_ point into it
};

// The result columns of an executed statement bound to buffers, read one row at a time.
class ResultBinds {
 public:
  // Binds the columns of `stmt`; false when the client library refuses (see the stmt error).
  bool Bind(MYSQL_STMT* stmt);
  // The row just fetched into the bound buffers: 0, or 1 when a long value cannot be read.
  int Read(MYSQL_STMT* stmt, std::vector<Row::Cell>* row);

 private:
  enum class Kind { kText, kSigned, kUnsigned, kTime };
  struct Column {
    Kind kind = Kind::kText;
    std::string text;
    int64_t integer = 0;
    MYSQL_TIME time{};
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool truncated = 0;
  };
  std::vector<MYSQL_BIND> binds_;
  std::vector<Column> columns_;  // sized once: binds_ point into it
};

}  // namespace kelto::db
