// The camera fixture's database (servers, cameras, web services, scheduled updates and
// self-updates beside the catalogue), with helpers that make catalogue rows and the rows that
// refer to them, and an installers folder of its own.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "camera/tests/camera_fixture.hpp"
#include "options/scheduling.hpp"
#include "server/scheduling.hpp"
#include "versioning/installers.hpp"
#include "versioning/models.hpp"
#include "webservice/models.hpp"

namespace kestrane::versioning::testing {

namespace fdb = kestrane::framework::db;
using fdb::Value;

class VersioningDbTest : public camera::testing::CameraDbTest {
  protected:
    void SetUp() override {
        CameraDbTest::SetUp();
        if (IsSkipped()) return;
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kn-versioning-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        media_ = pattern;
        set_media_root_for_installers(media_);
        fdb::get_or_create<webservice::WebserviceStatus>({{"id", Value(std::int64_t{1})}},
                                                         [](auto& s) { s.name = "Connected"; });
    }
    void TearDown() override {
        set_media_root_for_installers({});
        std::error_code ec;
        if (!media_.empty()) std::filesystem::remove_all(media_, ec);
        CameraDbTest::TearDown();
    }

    std::filesystem::path installers() const { return INSTALLERS_PATH(); }

    Platform platform(const std::string& name, std::int64_t id = 0) {
        Platform p{id, name};
        fdb::save(p, {.force_insert = id != 0});
        if (id != 0) fdb::SetSequence(Platform::meta());
        return p;
    }
    ProductVersion version(std::int64_t product, std::int64_t platform, const std::string& name,
                           const std::string& link = "https://example.com/files/x.exe") {
        ProductVersion v;
        v.product_id = product;
        v.platform_id = platform;
        v.name = name;
        v.downloadLink = link;
        fdb::save(v);
        return v;
    }
    server::Server server_on(const std::string& name, std::optional<std::int64_t> platform,
                             bool removed = false) {
        server::Server s = server(name);
        s.serverPlatform_id = platform;
        if (removed) s.removalDate = fdb::now();
        s.save();
        return s;
    }
    void runs(const server::Server& s, const ProductVersion& v) {
        server::ServerProduct link{0, s.id, v.id};
        fdb::save(link);
    }
    server::ServerScheduledUpdate server_update(const server::Server& s, const ProductVersion& v,
                                                bool removed = false) {
        server::ServerScheduledUpdate u;
        u.server_id = s.id;
        u.serverVersion_id = v.id;
        if (removed) u.removalDate = fdb::now();
        fdb::save(u);
        return u;
    }
    webservice::Webservice gateway(const std::string& address, bool removed = false) {
        webservice::Webservice w;
        w.address = address;
        w.webserviceStatus_id = 1;
        if (removed) w.removalDate = fdb::now();
        fdb::save(w);
        return w;
    }
    void gateway_runs(const webservice::Webservice& w, const ProductVersion& v) {
        webservice::WebserviceProduct link{0, w.id, v.id};
        fdb::save(link);
    }
    webservice::WebserviceScheduledUpdate gateway_update(const webservice::Webservice& w,
                                                         const ProductVersion& v,
                                                         bool removed = false) {
        webservice::WebserviceScheduledUpdate u;
        u.webservice_id = w.id;
        u.version_id = v.id;
        if (removed) u.removalDate = fdb::now();
        fdb::save(u);
        return u;
    }
    options::ScheduledSelfUpdate self_update(const ProductVersion& v, bool removed = false) {
        options::ScheduledSelfUpdate u;
        u.version_id = v.id;
        if (removed) u.removalDate = fdb::now();
        fdb::save(u);
        return u;
    }
    camera::CameraModel camera_model(const std::string& name,
                                     std::optional<std::int64_t> platform) {
        camera::CameraModel m;
        m.name = name;
        m.platform_id = platform;
        fdb::save(m);
        return m;
    }
    void write_file(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

    std::filesystem::path media_;
};

}  // namespace kestrane::versioning::testing
