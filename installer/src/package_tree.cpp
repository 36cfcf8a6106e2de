#include "package_tree.h"

#include <algorithm>
#include <stdexcept>

namespace orvella {

namespace {

bool validPath(const std::string& p) {
    if (p.empty() || p.front() == '/' || p.back() == '/' || p.find('\\') != std::string::npos) return false;
    size_t start = 0;
    while (start <= p.size()) {
        size_t slash = p.find('/', start);
        if (slash == std::string::npos) slash = p.size();
        std::string part = p.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = slash + 1;
    }
    return true;
}

std::string parentOf(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string nameOf(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string joinPath(const std::string& dir, const std::string& name) {
    return dir == "." ? name : dir + "/" + name;
}

}  // namespace

void PackageTree::add(const std::string& path, std::string_view data) {
    // The tree is made by our own build; a bad path is a build fault, not user input.
    if (!validPath(path)) throw std::invalid_argument("bad package path: " + path);
    files_[path] = data;
    children_.try_emplace(".");
    std::string child = path;
    while (true) {
        std::string parent = parentOf(child);
        auto& names = children_[parent];
        std::string name = nameOf(child);
        if (std::find(names.begin(), names.end(), name) != names.end()) break;
        names.push_back(name);
        if (parent == ".") break;
        child = parent;
    }
}

PackageTree PackageTree::fromStatic(const std::vector<std::pair<std::string, std::string_view>>& files) {
    PackageTree t;
    t.children_["."];
    for (const auto& [path, data] : files) t.add(path, data);
    return t;
}

PackageTree PackageTree::fromFiles(const std::vector<std::pair<std::string, std::string>>& files) {
    PackageTree t;
    t.children_["."];
    t.storage_ = std::make_shared<std::vector<std::unique_ptr<std::string>>>();
    for (const auto& [path, data] : files) {
        t.storage_->push_back(std::make_unique<std::string>(data));
        t.add(path, *t.storage_->back());
    }
    return t;
}

Result PackageTree::sub(const std::string& dir, PackageTree& out) const {
    if (!validPath(dir) || children_.find(dir) == children_.end()) {
        return Error("open " + dir + ": file does not exist");
    }
    PackageTree t;
    t.storage_ = storage_;
    t.children_["."];
    std::string prefix = dir + "/";
    for (const auto& [path, data] : files_) {
        if (path.compare(0, prefix.size(), prefix) == 0) t.add(path.substr(prefix.size()), data);
    }
    out = std::move(t);
    return std::nullopt;
}

Result PackageTree::read(const std::string& path, std::string& out) const {
    auto it = files_.find(path);
    if (it == files_.end()) {
        if (children_.count(path)) return Error("read " + path + ": is a directory");
        return Error("open " + path + ": file does not exist");
    }
    out.assign(it->second.data(), it->second.size());
    return std::nullopt;
}

Result PackageTree::walkDir(const std::string& dir, const Visitor& visit) const {
    if (Result e = visit(dir, true)) return e;
    std::vector<std::string> names = children_.at(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = joinPath(dir, name);
        if (children_.count(path)) {
            if (Result e = walkDir(path, visit)) return e;
        } else if (Result e = visit(path, false)) {
            return e;
        }
    }
    return std::nullopt;
}

Result PackageTree::walk(const Visitor& visit) const {
    return walkDir(".", visit);
}

}  // namespace orvella
