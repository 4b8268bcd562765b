#include "index/schema.h"

namespace storloom::index {

// Columns that hold JSON hold compact text (keys in code-point order), so equal values are
// equal texts and rows can be found by them. The search table's payload columns are UNINDEXED
// so that a query never matches a partition name or a piece of JSON; search_rows maps its row
// ids back to the file they came from, because an FTS5 table cannot be searched by an unindexed
// column without reading all of it.
const char* const kSchemaScript = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS entities (
  id TEXT PRIMARY KEY,
  template TEXT NOT NULL,
  display_name TEXT NOT NULL,
  partition TEXT NOT NULL,
  revision TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  path TEXT NOT NULL UNIQUE,
  technical_name TEXT,
  properties TEXT NOT NULL DEFAULT '{}',
  anchor_graph TEXT,
  anchor_node TEXT
);
CREATE INDEX IF NOT EXISTS entities_by_template ON entities (template, id);
CREATE INDEX IF NOT EXISTS entities_by_anchor ON entities (anchor_graph, anchor_node);
CREATE INDEX IF NOT EXISTS entities_by_updated ON entities (updated_at);
CREATE TABLE IF NOT EXISTS documents (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  revision TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  path TEXT NOT NULL UNIQUE
);
CREATE VIRTUAL TABLE IF NOT EXISTS search_index USING fts5(
  title,
  body,
  kind UNINDEXED,
  unit UNINDEXED,
  location UNINDEXED,
  partition UNINDEXED,
  context UNINDEXED,
  tokenize = "unicode61 remove_diacritics 2"
);
CREATE TABLE IF NOT EXISTS refs (
  source_unit TEXT NOT NULL,
  source_label TEXT NOT NULL,
  property TEXT NOT NULL,
  target_entity TEXT NOT NULL,
  origin TEXT NOT NULL,
  PRIMARY KEY (source_unit, property, target_entity, origin)
);
CREATE INDEX IF NOT EXISTS refs_by_target ON refs (target_entity);
CREATE TABLE IF NOT EXISTS search_rows (
  row INTEGER PRIMARY KEY,
  unit TEXT NOT NULL,
  graph TEXT
);
CREATE INDEX IF NOT EXISTS search_rows_by_unit ON search_rows (unit);
CREATE INDEX IF NOT EXISTS search_rows_by_graph ON search_rows (graph);
CREATE TABLE IF NOT EXISTS files (
  path TEXT PRIMARY KEY,
  revision TEXT NOT NULL
);
-- Every file that holds an id read from inside it, by the table the id keys ('entity' for
-- entities, 'document' for documents); own is 1 when the file is where a save of the id writes;
-- readable is 0 once a later read of the file could not read it, until one can.
CREATE TABLE IF NOT EXISTS holders (
  path TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  own INTEGER NOT NULL,
  readable INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS holders_by_id ON holders (kind, id, readable, own DESC, path);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
-- An edge id is read from inside a scene's file, and two files of one scene may hold one: each
-- keeps its own row, so that taking one file out leaves the other's.
CREATE TABLE IF NOT EXISTS edges (
  graph TEXT NOT NULL,
  id TEXT NOT NULL,
  source TEXT NOT NULL,
  target TEXT NOT NULL,
  target_graph TEXT,
  handle TEXT,
  condition TEXT,
  label TEXT,
  unit TEXT NOT NULL,
  PRIMARY KEY (graph, id, unit)
);
CREATE INDEX IF NOT EXISTS edges_by_source ON edges (source);
CREATE INDEX IF NOT EXISTS edges_by_target ON edges (target);
CREATE INDEX IF NOT EXISTS edges_by_unit ON edges (unit);
CREATE TABLE IF NOT EXISTS peaks (
  asset_key TEXT NOT NULL,
  locale TEXT NOT NULL,
  samples_per_peak INTEGER NOT NULL,
  per_channel INTEGER NOT NULL,
  fingerprint TEXT NOT NULL,
  channels INTEGER NOT NULL,
  sample_rate INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  format TEXT NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (asset_key, locale, samples_per_peak, per_channel)
);
INSERT INTO search_index (search_index, rank)
  SELECT 'automerge', 16
  WHERE NOT EXISTS (SELECT 1 FROM search_index_config WHERE k = 'automerge' AND v = 16);
)sql";

// IF EXISTS lets the batch run on a database that holds only some of these tables. A table added
// to kSchemaScript needs a line here as well: otherwise its old form survives the drop, CREATE
// TABLE IF NOT EXISTS then skips it, and the old columns stay under the new version number.
// Indexes go with their tables, and dropping search_index also removes the FTS5 tables behind it,
// including search_index_config, so the merge setting is lost and kSchemaScript writes it again.
// The clearing in a rebuild is narrower: it deletes rows, keeps the tables and leaves peaks alone.
const char* const kDropScript = R"sql(
DROP TABLE IF EXISTS entities;
DROP TABLE IF EXISTS documents;
DROP TABLE IF EXISTS search_index;
DROP TABLE IF EXISTS refs;
DROP TABLE IF EXISTS edges;
DROP TABLE IF EXISTS peaks;
DROP TABLE IF EXISTS search_rows;
DROP TABLE IF EXISTS files;
DROP TABLE IF EXISTS entity_files;
DROP TABLE IF EXISTS holders;
DROP TABLE IF EXISTS meta;
)sql";

}  // namespace storloom::index
