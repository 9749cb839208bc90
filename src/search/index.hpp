// The site's full-text search index: one document per indexed record (its kind, key, text and
// group), kept in a folder of the site folder that every process of the installation reaches.
//
// Words are indexed with every leading part of them (edge n-grams), so a search word matches
// each indexed word that begins with it; phrases keep word positions. The folder holds the live
// index under the name its "CURRENT" file gives: a rebuild writes a fresh index beside it and
// switches "CURRENT" only when the fresh one is complete, so a failed rebuild leaves searches on
// the old one. Writers of every process take the folder's lock file in turn (waiting for it up
// to _KN_SEARCH_LOCK_TIMEOUT_SECONDS); readers open the live index for each query, so every
// query sees the last committed revision.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/query.hpp"
#include "framework/search/index.hpp"
#include "framework/templates/engine.hpp"

namespace kestrane::search {

namespace db = framework::db;
using framework::search::Document;
using framework::search::IndexDefinition;
using framework::search::UNASSIGNED_GROUP_INDEX_ID;

// The name of the index folder in the site folder.
inline constexpr const char* SEARCH_INDEX_FOLDER = "search_index";
std::filesystem::path default_index_folder();

// How long a writer waits for another process's write: _KN_SEARCH_LOCK_TIMEOUT_SECONDS, a whole
// number from 1 to 86400, default 300.
std::chrono::seconds lock_timeout();

// Thrown when a writer did not get the lock within its time-out.
class IndexLockTimeout : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The writers' lock of an index folder (an exclusive lock on its lock file), held while the
// object lives. Retries every 50 ms until `timeout`; `on_busy` is called once when the first
// try finds another writer holding it.
class WriterLock {
  public:
    WriterLock(const std::filesystem::path& folder, std::chrono::milliseconds timeout,
               const std::function<void()>& on_busy = {});
    ~WriterLock();
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

  private:
    int fd_ = -1;
};

// A hit of a query: the record's kind ("server.Server") and key.
struct Hit {
    std::string kind;
    std::int64_t pk = 0;
    bool operator==(const Hit&) const = default;
};

struct SearchPage {
    // Every hit of the query, also those whose record is gone.
    long long count = 0;
    // The hits of the requested slice whose record is still in its kind's full-update set (and
    // passes the caller's restriction), in relevance order.
    std::vector<Hit> hits;
};

// Narrows the records of a kind's hits (the caller's visibility rule as an SQL condition).
using Restriction = std::function<void(const IndexDefinition&, db::QueryCore&)>;
// Reads the records of one kind's hits of a slice (`rows`: the kind's full-update set narrowed
// to those keys and to the restriction) and gives the keys of the records it read. The default
// reads the keys alone.
using RecordLoader =
    std::function<std::vector<std::int64_t>(const IndexDefinition&, db::QueryCore rows)>;

// What the maintenance operations need of an index (a stand-in in tests).
class IndexOperations {
  public:
    virtual ~IndexOperations() = default;
    // Removes every document of every kind.
    virtual void clear() = 0;
    // Writes the documents of the kinds of `apps` (every kind when empty) whose records changed
    // at or after `start` (all records without one), `batch_size` records at a time; with
    // `remove_missing`, removes the documents of those kinds whose record left the kind's
    // full-update set.
    virtual void update(const std::vector<std::string>& apps, std::optional<db::DateTime> start,
                        std::size_t batch_size, bool remove_missing) = 0;
    // Writes every document of every kind into a fresh index and makes it the live one.
    virtual void rebuild(std::size_t batch_size) = 0;
};

class XapianIndex : public IndexOperations {
  public:
    struct Options {
        std::chrono::milliseconds lock_timeout = search::lock_timeout();
        std::function<void()> on_lock_busy;
    };
    // The index in `folder` (made by the first write), rendering document texts with `engine`.
    XapianIndex(std::filesystem::path folder,
                std::shared_ptr<const framework::templates::Engine> engine);
    XapianIndex(std::filesystem::path folder,
                std::shared_ptr<const framework::templates::Engine> engine, Options options);

    const std::filesystem::path& folder() const { return folder_; }

    void clear() override;
    void update(const std::vector<std::string>& apps, std::optional<db::DateTime> start,
                std::size_t batch_size, bool remove_missing) override;
    void rebuild(std::size_t batch_size) override;
    // Adds or replaces these documents in the live index (one commit).
    void write_documents(const std::vector<Document>& docs);

    // The hits of `text` among the documents of `kinds` (every kind when empty) whose group is
    // one of `group_ids`, from `offset`, at most `limit`, with the records of the slice loaded
    // (one statement per kind) to drop those that are gone. Plain words are all required, a
    // double-quoted phrase matches as a phrase, a word with a leading minus excludes. An empty
    // text finds nothing; so does a query before the first write.
    SearchPage query(const std::vector<std::string>& kinds, const std::string& text,
                     const std::vector<std::int64_t>& group_ids, long long offset, long long limit,
                     const Restriction& restriction = {}, const RecordLoader& load = {}) const;
    // The number of documents in the live index.
    long long document_count() const;

  private:
    std::filesystem::path live_path() const;
    void switch_live(const std::string& name);
    std::string fresh_name() const;

    std::filesystem::path folder_;
    std::shared_ptr<const framework::templates::Engine> engine_;
    Options options_;
};

// The definition whose records make the documents of `kind` ("server.Server").
std::optional<IndexDefinition> definition_of_kind(const std::string& kind);

}  // namespace kestrane::search
