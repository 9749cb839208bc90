#include "rarozado_utils/app_config.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kestrane::rarozado_utils {

namespace {

std::string join_path(const std::string& base, const std::string& rel) {
    return (std::filesystem::path(base) / rel).string();
}

struct Item {
    const char* key;
    ConfigValue value;
};

// Defaults of the AI services' settings. Only LOGGER_LEVEL is read by this system; the others
// are local addresses, ports and tuning numbers of services that run elsewhere.
std::vector<Item> same_name_items() {
    using S = std::string;
    using I = std::int64_t;
    return {
        {"COUCHDB_DB_HOST", S("127.0.0.1")},
        {"COUCHDB_DB_PORT", I(5984)},
        {"COUCHDB_DB_USER", S("admin")},
        {"COUCHDB_DB_PASSWORD", S("")},
        {"OAUTH_SERVER_HOST", S("http://127.0.0.1:8000")},
        {"REST_API_SERVER_HOST", S("http://127.0.0.1:8080")},
        {"REST_API_SERVER_ALIAS", S("rarozado-api")},
        {"MESSAGE_BROKER_HOST", S("127.0.0.1")},
        {"MESSAGE_BROKER_PORT", I(5672)},
        {"MESSAGE_BROKER_USERNAME", S("guest")},
        {"MESSAGE_BROKER_PASSWORD", S("")},
        {"MESSAGE_BROKER_EXCHANGE_TYPE", S("topic")},
        {"LOKI_HOST", S("127.0.0.1")},
        {"LOKI_PORT", I(3100)},
        {"EVENT_SERVER_INSTANCE_HEARTBEAT_TIME", I(30)},
        {"RESTREAMER_SERVER_URL", S("http://127.0.0.1:8554")},
        {"AI_SERVER_URL", S("http://127.0.0.1:8090")},
        {"TRITON_SERVER_HOST", S("127.0.0.1")},
        {"TENANT_ID", S("default")},
        {"ENABLE_SWAGGER_UI", false},
        {"MULTI_SRC_PORT_COUNT", I(16)},
        {"MULTISRCBIN_START_PORT", I(5000)},
        {"AI_SERVER_Visualizer_URL", S("http://127.0.0.1:8091")},
        {"ARTIFACTORY_HOST", S("127.0.0.1")},
        {"JWT_ALGORITHM", S("HS256")},
        {"CONFIG_JWT_SECRET", S("")},
        {"CONFIG_SECURE_SECRET_KEY", S("")},
        {"LOGGER_LEVEL", S("DEBUG")},
        {"SWAGGER_DEBUG_MODE", false},
        {"SWAGGER_DEVELOPMENT_MODE", false},
        {"SWAGGER_UI_MODE", false},
        {"RESTREAMER_PROCESS_CONTROLLER_WATCH_DOG_INTERVAL_IN_MILLISEC", I(1000)},
        {"RESTREAMER_MOUNT_POINT", S("/stream")},
        {"RESTREAMER_SUBPROCESS_INVOKE_CMD", S("restreamer")},
        {"RESTREAMER_PIPELINE_SOURCE_LATENCY_IN_MILLISEC", I(200)},
        {"RESTREAMER_PIPELINE_SOURCE_TCP_TIMEOUT_IN_MICROSEC", I(5000000)},
        {"VIDEO_REDACTION_MODE_REDACT_ALL", S("redact_all")},
        {"VIDEO_REDACTION_MODE_REDACT_NON_PERSON_OF_INTEREST", S("redact_non_person_of_interest")},
        {"VIDEO_REDACTION_MODE_REDACT_ALL_CATEGORY", I(0)},
        {"VIDEO_REDACTION_MODE_REDACT_NON_PERSON_OF_INTEREST_CATEGORY", I(1)},
        {"FACE_REDACTION_COMPLETED", S("completed")},
        {"FACE_REDACTION_BLUR_FACTOR", I(3)},
        {"VISUALIZER_FACE_REDACTION_MASK_SCALE_INDEX", 1.2},
        {"FACE_REDACTION_DRAW_ELLIPSE", false},
        {"VISUALIZER_FACE_REDACTION_METADATA_TIMEOUT", I(5)},
        {"VISUALIZER_EXIT_NO_METADATA_COUNTER", I(100)},
        {"PRODUCTION_DEPLOYMENT", false},
        {"VELMAR_AI_SERVER_IP", S("127.0.0.1")},
        {"MESSAGE_BROKER_IP", S("127.0.0.1")},
        {"VISUALIZER_META_DATA_TOPIC", S("video.analytics.metadata")},
        {"VISUALIZER_META_DATA_WARM_UP_TIME_SEC", I(5)},
        {"VISUALIZER_INCOMING_FRAME_WAIT_TIME_SEC", I(10)},
        {"ANALYTICS_EVENT_META_TOPIC", S("video.analytics.event")},
        {"AI_SERVICE_USE_CUSTOM_BIN", false},
        {"RESTREAMER_CONN_PORT_BEGIN", I(9000)},
        {"RESTREAMER_MAX_CONCURRENT_INCOMING_STREAMS", I(16)},
        {"RESTREAMER_HOST_IP", S("127.0.0.1")},
        {"VISUALIZER_CONN_PORT_BEGIN", I(9500)},
        {"VISUALIZER_HOST_IP", S("127.0.0.1")},
        {"VISUALIZER_WSS_IP", S("127.0.0.1")},
        {"VISUALIZER_WSS_PORT", I(8765)},
        {"VISUALIZER_OUT_DATA_PATH", S("visualizer")},
        {"VISUALIZER_INCOMING_FRAME_WAIT_THRESHOLD", I(50)},
        {"VISUALIZER_SINK_PIPELINE_BUS_POLL_INTERVAL_IN_NANOSEC", I(100000000)},
        {"VISUALIZER_SINK_PIPELINE_SOURCE_LATENCY_IN_MILLISEC", I(200)},
        {"VISUALIZER_SINK_PIPELINE_SOURCE_DROP_ON_LATENCY", true},
        {"VISUALIZER_SINK_PIPELINE_SOURCE_TCP_TIMEOUT_IN_MICROSEC", I(5000000)},
        {"VISUALIZER_FRAME_PROCESSING_ADVANCE_TIME_IN_MILLISEC", I(40)},
        {"VISUALIZER_PROCESS_CONTROLLER_WATCH_DOG_INTERVAL_IN_MILLISEC", I(1000)},
        {"VISUALIZER_MOUNT_POINT", S("/visualizer")},
        {"VISUALIZER_ENABLE_COLOR_CLOTHING_WITH_TWO_COLORS", false},
        {"VISUALIZER_USE_HW_ENC_DEC", false},
        {"VISUALIZER_DROP_FRAME_ON_DELAY", true},
        {"VISUALIZER_STORED_FPS_WINDOW_SIZE", I(30)},
        {"VISUALIZER_MAX_METADATA_WINDOW", I(100)},
        {"VISUALIZER_MAX_FRAME_WINDOW", I(100)},
        {"VISUALIZER_MIN_FRAME_PROCESSING_ADVANCE_TIME_IN_MILLISEC", I(10)},
        {"VISUALIZER_MAX_WIDTH_OUTPUT", I(1920)},
        {"VISUALIZER_MAX_HEIGHT_OUTPUT", I(1080)},
        {"VISUALIZER_BITRATE_OUTPUT", I(4000)},
        {"VISUALIZER_DEBUG_OVERLAY", false},
        {"MILVUS_HOST", S("127.0.0.1")},
        {"MILVUS_PORT", I(19530)},
        {"MILVUS_SIMILARITY_INDEX", S("L2")},
        {"MILVUS_INDEX_TYPE", S("IVF_FLAT")},
        {"MILVUS_COLLECTION_NAME", S("faces")},
        {"MILVUS_INDEX_DIMENSION", I(512)},
        {"MILVUS_COLLECTION_CONSISTENCY", S("Strong")},
        {"FACE_ENROLMENT_COMPLETED", S("completed")},
        {"IMAGE_ENROLMENT_STATUS_ENROLLED", S("enrolled")},
        {"IMAGE_ENROLMENT_STATUS_DUPLICATE", S("duplicate")},
        {"IMAGE_ENROLMENT_STATUS_NO_FACE", S("no_face")},
        {"IMAGE_ENROLMENT_STATUS_REJECTED", S("rejected")},
        {"AI_CLIP_INGEST_FACE_CROP_SCALE_FACTOR", 1.5},
        {"SERVER_VERSION_FILE_PATH", S("/opt/rarozado/version")},
        {"RAROZADO_STATUS_NOTIFICATION_TOPIC", S("rarozado.status")},
        {"DEFAULT_AI_OUTPUT_FPS", I(10)},
        {"MAX_WAIT_TIME_FOR_METADATA", I(5)},
        {"CAMERA_OFFLINE", S("offline")},
        {"CAMERA_ONLINE", S("online")},
        {"EXCHANGE_TYPE", S("topic")},
    };
}

}  // namespace

ConfigValue get_config_item(const std::string& key, const ConfigValue& default_value) {
    if (const char* v = std::getenv(key.c_str()); v != nullptr) return std::string(v);
    return default_value;
}

std::string to_text(const ConfigValue& value) {
    struct V {
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return fmt::format("{}", v); }
        std::string operator()(bool v) const { return v ? "True" : "False"; }
        std::string operator()(const std::string& v) const { return v; }
    };
    return std::visit(V{}, value);
}

const std::map<std::string, std::string>& exchange_map() {
    static const std::map<std::string, std::string> m = {
        {"FaceRedaction", "video.analytics.metadata.face_redaction"},
        {"PeopleCountingLookDown", "video.analytics.metadata.people_counting_look_down"},
        {"FaceRecognition", "video.analytics.metadata.face_recognition"},
        {"ClipIngest", "video.analytics.metadata.clip_ingest"},
        {"CrowdCounting", "video.analytics.metadata.crowd_counting"},
        {"ObjectDetection", "video.analytics.metadata.object_detection"},
        {"FireDetection", "video.analytics.metadata.fire_detection"},
        {"FallDetection", "video.analytics.metadata.fall_detection"},
        {"PersonReid", "video.analytics.metadata.person_reid"},
    };
    return m;
}

std::string get_exchange_name(const std::string& stream_type) {
    if (stream_type.empty())
        throw std::invalid_argument("The 'type' parameter must be provided and cannot be empty.");
    auto it = exchange_map().find(stream_type);
    if (it == exchange_map().end()) throw std::out_of_range(stream_type);
    return it->second;
}

AppConfig::AppConfig() {
    for (auto& item : same_name_items()) set(item.key, get_config_item(item.key, item.value));
    set("TRITON_SERVER_PORT",
        get_config_item("TRITON_SERVER_SERVICE_PORT_REST_API", std::int64_t(8000)));
    set("BASE_PATH", get_config_item("STORAGE_PATH", std::string("/opt/rarozado/storage/")));
    const std::string base = text("BASE_PATH");
    set("AI_DATASET_PATH", get_config_item("STORAGE_PATH", join_path(base, "dataset")));
    const std::pair<const char*, const char*> relative[] = {
        {"VIDEO_REDACTION_PATH", "video_redaction"},
        {"VIDEO_REDACTION_TEMP_PATH", "video_redaction/temp"},
        {"VIDEO_REDACTION_CONFIG_DIR", "video_redaction/config"},
        {"VIDEO_REDACTION_COMPLETE_PATH", "video_redaction/complete"},
        {"CALIBRATION_FILE_PATH", "calibration"},
        {"RAROZADOVISION_DB_PATH", "rarozadovision_db"},
    };
    for (auto& [key, def] : relative)
        set(key, join_path(base, to_text(get_config_item(key, std::string(def)))));
    const std::pair<const char*, const char*> fixed[] = {
        {"DB_PATH", "db"},
        {"VIDEO_INGEST_PATH", "video_ingest"},
        {"DESCRIPTION_PATH", "description"},
        {"RAW_IMAGE_PATH", "raw_images"},
        {"DATASET_PATH", "dataset"},
        {"API_CROPPED_IMAGE_PATH", "api/cropped_images"},
        {"API_RAW_IMAGE_PATH", "api/raw_images"},
        {"FACE_IMAGE_STORE", "face_images"},
        {"CROPPED_IMAGE_PATH", "cropped_images"},
        {"API_AI_IMAGE_PATH", "api/ai_images"},
        {"CROWD_IMAGE_PATH", "crowd_images"},
        {"DICTIONARY_FILE", "dictionary.json"},
    };
    for (auto& [key, rel] : fixed) set(key, join_path(base, rel));
    set("STREAM_TYPE_FILE", std::string("video_file"));
    set("STREAM_TYPE_IMAGE", std::string("single_image"));
    set("FACE_RECOGNITION_MODE", std::string("face_recognition"));
    set("RABBITMQ_SERVER_IP", std::string("127.0.0.1"));
    user_type_ = {"admin", "operator", "viewer", "service"};
    for (auto& u : user_type_) user_type_with_client_.push_back("client:" + u);
}

void AppConfig::set(const std::string& name, ConfigValue value) {
    if (values_.emplace(name, std::move(value)).second) order_.push_back(name);
}

const ConfigValue& AppConfig::get(const std::string& name) const {
    return values_.at(name);
}

std::string AppConfig::text(const std::string& name) const {
    return to_text(get(name));
}

const AppConfig& App_Config() {
    static const AppConfig instance;
    return instance;
}

}  // namespace kestrane::rarozado_utils
