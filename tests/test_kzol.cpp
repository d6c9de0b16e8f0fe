// The kzol tool, run as a program: keygen, sign and inspect. Signed files are
// checked independently of the tool with the openssl command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using kzol_test::readFile;
using kzol_test::run;
using kzol_test::TempDir;
using kzol_test::writeFile;

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

std::string q(const std::string& s)
{
    return "'" + s + "'";
}

// Runs `kzol ARGS` with no terminal input; standard error goes to a file of `scratch`.
Outcome kzol(const TempDir& scratch, const std::string& args)
{
    Outcome o;
    o.status = run(q(KZOL_TOOL) + " " + args + " </dev/null 2>" + q(scratch.file("stderr")), &o.out);
    o.err = readFile(scratch.file("stderr"));
    return o;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to)
{
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

// Name and contents of every file of a directory.
std::map<std::string, std::string> snapshot(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        files[entry.path().filename().string()] = entry.is_regular_file() ? readFile(entry.path().string()) : "<dir>";
    }
    return files;
}

unsigned int modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The members of the JSON object printed by `inspect --json`, parsed by Python;
// strings as they are, other values as JSON text.
std::map<std::string, std::string> inspectJson(const TempDir& scratch, const std::string& file, int* status)
{
    const Outcome o = kzol(scratch, "inspect --json " + q(file));
    *status = o.status;
    writeFile(scratch.file("inspect.json"), o.out);
    std::string parsed;
    const int rc = run("python3 -c 'import json,sys\nfor k, v in json.load(sys.stdin).items():\n"
                       "    print(k + \"=\" + (v if isinstance(v, str) else json.dumps(v)))' <" +
                           q(scratch.file("inspect.json")),
                       &parsed);
    EXPECT_EQ(rc, 0) << "not valid JSON: " << o.out;
    std::map<std::string, std::string> members;
    std::istringstream lines(parsed);
    for (std::string line; std::getline(lines, line);) {
        members[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    return members;
}

// Verifies the block of a signed file with openssl alone: the first `offset`
// bytes against the signature decoded from the 514-character text after them.
bool opensslVerifies(const TempDir& scratch, const std::string& signedFile, std::size_t offset,
                     const std::string& publicKey)
{
    const std::string bytes = readFile(signedFile);
    const std::string text = bytes.substr(offset, 514);
    if (text.compare(0, 2, "0x") != 0) {
        return false;
    }
    std::string raw;
    for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
        raw += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    writeFile(scratch.file("region.bin"), bytes.substr(0, offset));
    writeFile(scratch.file("sig.bin"), raw);
    std::string out;
    const int rc = run("openssl dgst -sha256 -verify " + q(publicKey) + " -signature " + q(scratch.file("sig.bin")) +
                           " " + q(scratch.file("region.bin")) + " 2>&1",
                       &out);
    return rc == 0 && out.find("Verified OK") != std::string::npos;
}

// The bytes a correct signature of `content` must produce around its text.
void expectSignedLayout(const std::string& signedBytes, const std::string& content, char type, char keyId)
{
    ASSERT_EQ(signedBytes.size(), content.size() + 3 + 514 + 12);
    EXPECT_EQ(signedBytes.substr(0, content.size()), content);
    EXPECT_EQ(signedBytes.substr(content.size(), 3), std::string({type, keyId, '0'}));
    const std::string text = signedBytes.substr(content.size() + 3, 514);
    EXPECT_EQ(text.compare(0, 2, "0x"), 0);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 2), std::string::npos) << text;
    EXPECT_EQ(signedBytes.substr(signedBytes.size() - 12), "AAACAg==:ZOL");
}

const std::string kContent = "#!/bin/sh\necho \"hello\"\n\x01\x80\xff binary tail\n";

TEST(KzolKeygen, WritesFourKeysOrNothing)
{
    struct Case {
        const char* name;
        std::vector<std::string> existing;  // files present before the run
        bool force;
        int status;
    };
    const std::vector<Case> cases = {
        {"fresh directory", {}, false, 0},
        {"one key file exists", {"public_key_6.pem"}, false, 1},
        {"forced over an existing key", {"private_key_5.pem", "public_key_5.pem"}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        const std::string dir = scratch.file("keys/deploy");
        ASSERT_EQ(run("mkdir -p " + q(dir)), 0);
        for (const auto& name : c.existing) {
            writeFile(dir + "/" + name, "old key\n");
        }
        const Outcome o = kzol(scratch, "keygen " + q(dir) + (c.force ? " --force" : ""));
        ASSERT_EQ(o.status, c.status) << o.err;
        if (c.status != 0) {
            EXPECT_EQ(o.err.rfind("kzol: ", 0), 0u) << o.err;
            EXPECT_EQ(snapshot(dir), (std::map<std::string, std::string>{{"public_key_6.pem", "old key\n"}}));
            continue;
        }
        EXPECT_NE(o.out.find("-DKZOL_PUBLIC_KEY_5=" + dir + "/public_key_5.pem -DKZOL_PUBLIC_KEY_6=" + dir +
                             "/public_key_6.pem"),
                  std::string::npos)
            << o.out;
        const auto written = snapshot(dir);
        EXPECT_EQ(written.size(), 4u);
        for (const auto& file : written) {
            EXPECT_NE(file.second, "old key\n") << file.first;
        }
        for (const char selector : {'5', '6'}) {
            const std::string pub = dir + "/public_key_" + selector + ".pem";
            const std::string priv = dir + "/private_key_" + selector + ".pem";
            const std::string pubText = readFile(pub);
            EXPECT_EQ(pubText.size(), 445u);
            EXPECT_EQ(pubText.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
            std::string parsed;
            EXPECT_EQ(run("openssl pkey -pubin -in " + q(pub) + " -noout -text", &parsed), 0);
            EXPECT_NE(parsed.find("Public-Key: (2048 bit)"), std::string::npos) << parsed;
            EXPECT_EQ(readFile(priv).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
            EXPECT_EQ(modeOf(priv), 0600u);
            // The private key signs what its public twin verifies.
            writeFile(scratch.file("script.sh"), kContent);
            ASSERT_EQ(kzol(scratch, "sign --key " + q(priv) + " --key-id " + selector + " " +
                                        q(scratch.file("script.sh")))
                          .status,
                      0);
            EXPECT_TRUE(opensslVerifies(scratch, scratch.file("script.sh"), kContent.size() + 3, pub));
        }
        EXPECT_NE(readFile(dir + "/public_key_5.pem"), readFile(dir + "/public_key_6.pem"));
    }
}

TEST(KzolSign, SignedFilesVerifyIndependently)
{
    struct Case {
        char keyId;
        const char* type;  // empty: the default
        bool toOutput;     // -o instead of in place
        unsigned int mode;
    };
    const std::vector<Case> cases = {
        {'5', "", false, 0750},
        {'6', "P", false, 0644},
        {'6', "L", true, 0640},
        {'5', "P", true, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("key ") + c.keyId + " type '" + c.type + "'" + (c.toOutput ? " -o" : ""));
        TempDir scratch;
        const std::string input = scratch.file("script.sh");
        const std::string output = c.toOutput ? scratch.file("signed.sh") : input;
        writeFile(input, kContent);
        ASSERT_EQ(::chmod(input.c_str(), c.mode), 0);
        std::string args = "sign --key " + q(kzol_test::devPrivateKey(c.keyId)) + " --key-id " + c.keyId;
        args += *c.type ? std::string(" --type ") + c.type : "";
        args += " " + q(input) + (c.toOutput ? " -o " + q(output) : "");
        const Outcome o = kzol(scratch, args);
        ASSERT_EQ(o.status, 0) << o.err;

        const char type = *c.type ? *c.type : 'P';
        expectSignedLayout(readFile(output), kContent, type, c.keyId);
        EXPECT_EQ(modeOf(output), c.mode);
        if (c.toOutput) {
            EXPECT_EQ(readFile(input), kContent);
        }
        const char otherId = c.keyId == '5' ? '6' : '5';
        EXPECT_TRUE(opensslVerifies(scratch, output, kContent.size() + 3, kzol_test::devPublicKey(c.keyId)));
        EXPECT_FALSE(opensslVerifies(scratch, output, kContent.size() + 3, kzol_test::devPublicKey(otherId)));

        int status = -1;
        const auto json = inspectJson(scratch, output, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(json.at("loaded"), "true");
        EXPECT_EQ(json.at("offset"), std::to_string(kContent.size() + 3));
        EXPECT_EQ(json.at("type"), std::string(1, type));
        EXPECT_EQ(json.at("key_id"), std::string(1, c.keyId));
        EXPECT_EQ(json.at("text_length"), "514");
        EXPECT_EQ(json.at("signature_length"), "256");
        EXPECT_EQ(json.at("trailing_blanks"), "0");
    }
}

TEST(KzolSign, ForceReplacesTheBlock)
{
    TempDir scratch;
    const std::string file = scratch.file("script.sh");
    writeFile(file, kContent);
    const std::string sign5 = "sign --key " + q(kzol_test::devPrivateKey('5')) + " --key-id 5 " + q(file);
    ASSERT_EQ(kzol(scratch, sign5).status, 0);
    writeFile(file, readFile(file) + "\r\n");  // blanks after the block are still the same block
    const std::string signedOnce = readFile(file);

    const Outcome again = kzol(scratch, sign5);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already carries a signature block"), std::string::npos) << again.err;
    EXPECT_EQ(readFile(file), signedOnce);

    const Outcome forced = kzol(scratch, "sign --key " + q(kzol_test::devPrivateKey('6')) + " --key-id 6 --force " + q(file));
    ASSERT_EQ(forced.status, 0) << forced.err;
    expectSignedLayout(readFile(file), kContent, 'P', '6');
    EXPECT_TRUE(opensslVerifies(scratch, file, kContent.size() + 3, kzol_test::devPublicKey('6')));
    for (const auto& entry : snapshot(scratch.path())) {
        EXPECT_EQ(entry.first.find(".kzol-"), std::string::npos) << "temporary file left: " << entry.first;
    }
}

TEST(KzolSign, FailuresLeaveEverythingAsItWas)
{
    TempDir keys;
    ASSERT_EQ(run("cd " + q(keys.path()) +
                  " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem 2>/dev/null"
                  " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa1024.pem 2>/dev/null"
                  " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes256 -pass pass:secret"
                  " -out encrypted.pem 2>/dev/null && echo 'not a key' >garbage.pem"),
              0);
    const std::string key5 = q(kzol_test::devPrivateKey('5'));
    struct Case {
        const char* name;
        const char* input;  // @W/script.sh: "plain" kContent, "signed" kContent signed, else these bytes
        std::string args;   // @W: the work directory, @K: the keys above
        int status;
        const char* stderrHas;
        const char* setup = "";  // a shell command run in @W first; the case is skipped when it fails
        const char* cleanup = "";
    };
    const std::vector<Case> cases = {
        {"missing key file", "plain", "sign --key @K/none.pem --key-id 5 @W/script.sh", 2, "none.pem"},
        {"key is a directory", "plain", "sign --key @K --key-id 5 @W/script.sh", 2, "kzol: "},
        {"not a PEM key", "plain", "sign --key @K/garbage.pem --key-id 5 @W/script.sh", 2, "not an unencrypted PEM"},
        {"encrypted key", "plain", "sign --key @K/encrypted.pem --key-id 5 @W/script.sh", 2, "not an unencrypted PEM"},
        {"EC key", "plain", "sign --key @K/ec.pem --key-id 5 @W/script.sh", 2, "EC key"},
        {"RSA-1024 key", "plain", "sign --key @K/rsa1024.pem --key-id 5 @W/script.sh", 2, "1024 bits"},
        {"key id 7", "plain", "sign --key " + key5 + " --key-id 7 @W/script.sh", 2, "--key-id"},
        {"type X", "plain", "sign --key " + key5 + " --key-id 5 --type X @W/script.sh", 2, "--type"},
        {"missing input", "plain", "sign --key " + key5 + " --key-id 5 @W/none.sh", 2, "none.sh"},
        {"empty input", "", "sign --key " + key5 + " --key-id 5 @W/script.sh", 2, "empty"},
        {"already signed", "signed", "sign --key " + key5 + " --key-id 5 @W/script.sh", 1, "--force"},
        {"-o file exists", "plain", "sign --key " + key5 + " --key-id 5 @W/script.sh -o @W/other", 1, "exists"},
        {"-o into a missing directory", "plain", "sign --key " + key5 + " --key-id 5 @W/script.sh -o @W/no/out", 2,
         "kzol: "},
        // A failure after the temporary file exists: the rename over an immutable file.
        {"rename over the file fails", "plain", "sign --key " + key5 + " --key-id 5 @W/script.sh", 2,
         "cannot rename", "chattr +i script.sh 2>/dev/null", "chattr -i script.sh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        writeFile(work.file("other"), "another file\n");
        const std::string input = c.input;
        writeFile(work.file("script.sh"), input == "plain" || input == "signed" ? kContent : input);
        if (input == "signed") {
            ASSERT_EQ(kzol(keys, "sign --key " + key5 + " --key-id 5 " + q(work.file("script.sh"))).status, 0);
        }
        if (*c.setup && run("cd " + q(work.path()) + " && " + c.setup) != 0) {
            std::cout << "skipped (" << c.setup << " is not supported here)\n";
            continue;
        }
        const auto before = snapshot(work.path());
        const std::string args = replaceAll(replaceAll(c.args, "@W", work.path()), "@K", keys.path());
        const Outcome o = kzol(keys, args);
        if (*c.cleanup) {
            run("cd " + q(work.path()) + " && " + c.cleanup);
        }
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.err.rfind("kzol: ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(c.stderrHas), std::string::npos) << o.err;
        EXPECT_EQ(snapshot(work.path()), before);  // nothing changed, no temporary file left
    }
}

TEST(KzolInspect, ReportsTheBlockOrWhyThereIsNone)
{
    // A block with the reader's layout around an arbitrary text (the reader
    // does not look into the text). Length fields: 10 is AAAACg==, 4 AAAABA==.
    const auto block = [](const std::string& content, const std::string& meta, const std::string& text,
                          const std::string& lengthField) { return content + meta + text + lengthField + ":ZOL"; };
    const std::string text = "0x0102abcd";
    const std::string len = "AAAACg==";
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        const char* offset;   // as JSON, "null" when not reached
        const char* explains;  // in the reason (status 1) or a note (status 0)
    };
    const std::vector<Case> cases = {
        {"loads", block("data", "P50", text, len), 0, "7", "signature of 4 bytes"},
        {"blanks after the block", block("data", "P60", text, len) + "\r\n", 0, "7", "signature of 4 bytes"},
        {"type L", block("data", "L50", text, len), 0, "7", "type 'L'"},
        {"text not an MPI string", block("data", "P50", "0xzz", "AAAABA=="), 0, "7", "not a valid MPI string"},
        {"shorter than 8 bytes", "abc", 1, "null", "shorter than 8 bytes"},
        {"no footprint", kContent, 1, "null", "no \":ZOL\" footprint at E-4"},
        {"nine blanks after the block", block("data", "P50", text, len) + std::string(9, '\n'), 1, "null",
         "no \":ZOL\" footprint"},
        {"length field not base64 of 4 bytes", "dataP50" + text + "AAAAAAAA:ZOL", 1, "null",
         "is not the base64 form of 4 bytes"},
        {"text length too large", block("data", "P50", text, "AAAAyA=="), 1, "null", "text length 200 too large"},
        {"no room for content", block("", "P50", text, len), 1, "3", "no room for content"},
        {"bad type character", block("data", "X50", text, len), 1, "7", "bad type character 'X'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        const std::string file = scratch.file("target");
        writeFile(file, c.bytes);
        const Outcome o = kzol(scratch, "inspect " + q(file));
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        EXPECT_NE(o.out.find(c.explains), std::string::npos) << o.out;
        EXPECT_NE(o.out.find(c.status == 0 ? "signature block loaded" : "no signature block: "), std::string::npos);

        int status = -1;
        const auto json = inspectJson(scratch, file, &status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(json.at("loaded"), c.status == 0 ? "true" : "false");
        EXPECT_EQ(json.at("file_size"), std::to_string(c.bytes.size()));
        EXPECT_EQ(json.at("offset"), c.offset);
        EXPECT_NE((c.status == 0 ? json.at("notes") : json.at("reason")).find(c.explains), std::string::npos);
        EXPECT_EQ(readFile(file), c.bytes);
    }
}

TEST(KzolCli, UsageAndHelp)
{
    struct Case {
        const char* args;
        int status;
        const char* has;  // in standard output for help, standard error otherwise
    };
    const std::vector<Case> cases = {
        {"", 2, "kzol: "},
        {"frobnicate", 2, "kzol: "},
        {"sign --key-id 5 x", 2, "--key"},
        {"inspect --bogus x", 2, "--bogus"},
        {"keygen", 2, "DIR"},
        {"keygen --help", 0, "--force"},
        {"sign --help", 0, "--key-id"},
        {"inspect --help", 0, "--json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        TempDir scratch;
        const Outcome o = kzol(scratch, c.args);
        EXPECT_EQ(o.status, c.status);
        if (c.status == 0) {
            EXPECT_NE(o.out.find(c.has), std::string::npos) << o.out;
        } else {
            EXPECT_EQ(o.err.rfind("kzol: ", 0), 0u) << o.err;
            EXPECT_NE(o.err.find(c.has), std::string::npos) << o.err;
        }
    }
}

}  // namespace
