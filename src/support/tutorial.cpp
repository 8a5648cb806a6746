/*
 * Keeps the tutorial steps in a JSON file in the data directory and falls back to a built-in list.
 * Readers take the stored file as it is, keeping only its object elements, and use the built-in
 * steps when it cannot be used. An administrator's submission first passes
 * sanitize_tutorial_steps, which either refuses the whole list or returns cleaned steps, and only
 * that result is written. Only writers take the lock.
 */
#include "support/tutorial.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/library_config.h"
#include "core/data_dir.h"
#include "core/fs_util.h"
#include "core/text_util.h"

namespace kelo::support {

namespace tutorial_detail {

std::mutex TUTORIAL_LOCK;  // guards writes of "tutorial.json"

struct BuiltInStep {
  const char* icon;
  const char* title;
  const char* body;
};

// Plain C strings so the table is a compile-time constant; DEFAULT_TUTORIAL_STEPS turns it into
// JSON.
constexpr BuiltInStep BUILT_IN_STEPS[] = {
    {"folder", "第一步：添加素材库路径",
     "打开左侧「素材库」，点「添加文件夹」选择共享盘（或本机）上的素材文件夹。可以添加多个路径，"
     "只有勾选的路径会被索引和搜索。\n「预览图路径」建议放在本机磁盘上，速度更快；放在共享盘上则可以让多台电脑共用缓存。"},
    {"sync", "第二步：更新索引",
     "在素材库页面点「更新索引」。第一次是全量索引，几万张图片需要几十分钟，进度可以在「状态」页或「扫描进度」里查看。\n"
     "之后软件每 10 分钟会自动检查新增、修改和删除的素材。"},
    {"image-search", "第三步：上传图片开始找图",
     "在「找图」页点「选择图片」，或者把图片拖进来、用 Ctrl+V 粘贴截图，搜索会自动开始。\n"
     "「Top 10」设置结果数量，「最低 80」是相似度门槛，找不到时可以调低。"
     "「搜索范围」可以按素材库和文件夹层级缩小搜索，范围越小越快、越准。"},
    {"image", "第四步：使用搜索结果",
     "结果按相似度排序，分数越高越接近。点缩略图可以看大图。\n每个结果都显示文件的完整路径，按路径到共享盘上取原文件。"
     "PSD、PSB、AI 设计文件也能找到，显示的是生成的预览图。"},
    {"list", "遇到问题：先看「错误」页",
     "预览图生成失败、损坏或读不了的文件都会列在「错误」页。\n常用处理：检查共享盘连接、确认文件还在原位置；"
     "修复或删除损坏的文件后更新索引；不重要的文件可以点「忽略」。处理完再点一次「更新索引」。"},
    {"share", "解决不了？加客服微信",
     "以上步骤都解决不了时，扫描「设置」页或本页底部的客服二维码，通过微信说明做了什么、出现了什么情况，"
     "并附上「错误」页里的文件路径。"},
};

// Length is in bytes, which equals characters because only ASCII letters, digits and "-" pass;
// uppercase fails, so "Folder" is later replaced by "pin", as is an empty icon.
bool valid_icon(const std::string& icon) {
  if (icon.size() > TUTORIAL_ICON_MAX_CHARS) return false;
  for (char c : icon)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string trimmed_text(const Json& step, const char* key) {
  auto it = step.find(key);
  return std::string(trim_whitespace(it == step.end() ? std::string() : json_text_form(*it)));
}

}  // namespace tutorial_detail

using namespace tutorial_detail;

std::filesystem::path tutorial_path() { return data_dir() / TUTORIAL_FILE_NAME; }

// Builds a new array on every call, so a caller may change the result without touching the table.
Json DEFAULT_TUTORIAL_STEPS() {
  Json steps = Json::array();
  for (const BuiltInStep& s : BUILT_IN_STEPS) steps.push_back(Json{{"icon", s.icon}, {"title", s.title}, {"body", s.body}});
  return steps;
}

Json read_tutorial_steps() {
  Json doc;
  try {
    doc = parse_json(read_file(tutorial_path()));
  } catch (const std::exception&) {
    return DEFAULT_TUTORIAL_STEPS();
  }
  if (!doc.is_object()) return DEFAULT_TUTORIAL_STEPS();
  auto it = doc.find("steps");
  if (it == doc.end() || !it->is_array() || it->empty()) return DEFAULT_TUTORIAL_STEPS();
  Json steps = Json::array();
  for (const Json& step : *it)
    if (step.is_object()) steps.push_back(step);
  return steps;
}

std::optional<Json> sanitize_tutorial_steps(const Json& raw) {
  if (!raw.is_array() || raw.empty() || raw.size() > TUTORIAL_MAX_STEPS) return std::nullopt;
  Json steps = Json::array();
  for (const Json& step : raw) {
    if (!step.is_object()) return std::nullopt;
    const std::string title = trimmed_text(step, "title");
    const std::string body = trimmed_text(step, "body");
    std::string icon = trimmed_text(step, "icon");
    // Limits count UTF-8 characters after trimming; the title needs at least one, while an empty
    // body is allowed. One bad element refuses the whole submission, so nothing is stored in part.
    if (title.empty() || utf8_length(title) > TUTORIAL_TITLE_MAX_CHARS) return std::nullopt;
    if (utf8_length(body) > TUTORIAL_BODY_MAX_CHARS) return std::nullopt;
    if (!valid_icon(icon)) icon.clear();
    steps.push_back(Json{{"icon", icon.empty() ? "pin" : icon}, {"title", title}, {"body", body}});
  }
  return steps;
}

void write_tutorial_steps(const Json& steps) {
  std::lock_guard lock(TUTORIAL_LOCK);
  write_file_atomic(tutorial_path(), dump_json_pretty(Json{{"steps", steps}}));
}

}  // namespace kelo::support
