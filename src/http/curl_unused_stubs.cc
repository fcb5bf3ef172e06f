// Stand-ins for the optional libraries that Debian's static libcurl refers
// to but for which Debian ships no static archive (GSS-API, LDAP, RTMP, SSH,
// HTTP/2, the public-suffix list, IDN, zstd and brotli decoding).
//
// The self-contained build links libcurl statically and these in their
// place. The transport restricts libcurl to http and https over HTTP/1.1 and
// asks for no content encoding and no negotiated authentication, so none of
// these is reached; libcurl's start-up calls only libssh2_init and, at exit,
// libssh2_exit, and a host name outside ASCII meets an IDN stand-in that
// fails the request. Anything else ends the process with a message naming the
// function, because carrying on would run code that is not there.
//
// Only the self-contained build (VORNADM_STATIC) compiles this file.
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Unavailable(const char* name) {
  std::fprintf(stderr, "vornadm: %s is not part of this build\n", name);
  std::abort();
}

}  // namespace

extern "C" {

// libcurl's global initialisation and clean-up.
int libssh2_init(int) { return 0; }
void libssh2_exit() {}

// A host name outside ASCII fails as a malformed URL instead of reaching
// the missing IDN conversion.
constexpr int kIdn2EncodingError = -200;
int idn2_lookup_ul(const char*, char** out, int) {
  if (out != nullptr) *out = nullptr;
  return kIdn2EncodingError;
}
const char* idn2_strerror(int) {
  return "host names outside ASCII are not supported";
}
void idn2_free(void*) {}

// Data object that libcurl's GSS-API code refers to.
void* GSS_C_NT_HOSTBASED_SERVICE = nullptr;

#define VORNADM_UNAVAILABLE(name) \
  void name() { Unavailable(#name); }

VORNADM_UNAVAILABLE(BrotliDecoderCreateInstance)
VORNADM_UNAVAILABLE(BrotliDecoderDecompressStream)
VORNADM_UNAVAILABLE(BrotliDecoderDestroyInstance)
VORNADM_UNAVAILABLE(BrotliDecoderGetErrorCode)
VORNADM_UNAVAILABLE(RTMP_Alloc)
VORNADM_UNAVAILABLE(RTMP_Close)
VORNADM_UNAVAILABLE(RTMP_Connect1)
VORNADM_UNAVAILABLE(RTMP_ConnectStream)
VORNADM_UNAVAILABLE(RTMP_Free)
VORNADM_UNAVAILABLE(RTMP_Init)
VORNADM_UNAVAILABLE(RTMP_Read)
VORNADM_UNAVAILABLE(RTMP_SetBufferMS)
VORNADM_UNAVAILABLE(RTMP_SetupURL)
VORNADM_UNAVAILABLE(RTMP_Write)
VORNADM_UNAVAILABLE(ZSTD_createDStream)
VORNADM_UNAVAILABLE(ZSTD_decompressStream)
VORNADM_UNAVAILABLE(ZSTD_freeDStream)
VORNADM_UNAVAILABLE(ZSTD_isError)
VORNADM_UNAVAILABLE(ber_bvfree)
VORNADM_UNAVAILABLE(ber_free)
VORNADM_UNAVAILABLE(ber_memfree)
VORNADM_UNAVAILABLE(ber_sockbuf_add_io)
VORNADM_UNAVAILABLE(gss_delete_sec_context)
VORNADM_UNAVAILABLE(gss_display_name)
VORNADM_UNAVAILABLE(gss_display_status)
VORNADM_UNAVAILABLE(gss_import_name)
VORNADM_UNAVAILABLE(gss_init_sec_context)
VORNADM_UNAVAILABLE(gss_inquire_context)
VORNADM_UNAVAILABLE(gss_release_buffer)
VORNADM_UNAVAILABLE(gss_release_name)
VORNADM_UNAVAILABLE(gss_unwrap)
VORNADM_UNAVAILABLE(gss_wrap)
VORNADM_UNAVAILABLE(idn2_check_version)
VORNADM_UNAVAILABLE(ldap_abandon_ext)
VORNADM_UNAVAILABLE(ldap_err2string)
VORNADM_UNAVAILABLE(ldap_free_urldesc)
VORNADM_UNAVAILABLE(ldap_get_attribute_ber)
VORNADM_UNAVAILABLE(ldap_get_dn_ber)
VORNADM_UNAVAILABLE(ldap_get_option)
VORNADM_UNAVAILABLE(ldap_init_fd)
VORNADM_UNAVAILABLE(ldap_memfree)
VORNADM_UNAVAILABLE(ldap_msgfree)
VORNADM_UNAVAILABLE(ldap_msgtype)
VORNADM_UNAVAILABLE(ldap_parse_result)
VORNADM_UNAVAILABLE(ldap_parse_sasl_bind_result)
VORNADM_UNAVAILABLE(ldap_pvt_url_scheme2proto)
VORNADM_UNAVAILABLE(ldap_result)
VORNADM_UNAVAILABLE(ldap_sasl_bind)
VORNADM_UNAVAILABLE(ldap_search_ext)
VORNADM_UNAVAILABLE(ldap_set_option)
VORNADM_UNAVAILABLE(ldap_start_tls)
VORNADM_UNAVAILABLE(ldap_unbind_ext)
VORNADM_UNAVAILABLE(ldap_url_parse)
VORNADM_UNAVAILABLE(libssh2_agent_connect)
VORNADM_UNAVAILABLE(libssh2_agent_disconnect)
VORNADM_UNAVAILABLE(libssh2_agent_free)
VORNADM_UNAVAILABLE(libssh2_agent_get_identity)
VORNADM_UNAVAILABLE(libssh2_agent_init)
VORNADM_UNAVAILABLE(libssh2_agent_list_identities)
VORNADM_UNAVAILABLE(libssh2_agent_userauth)
VORNADM_UNAVAILABLE(libssh2_channel_free)
VORNADM_UNAVAILABLE(libssh2_channel_read_ex)
VORNADM_UNAVAILABLE(libssh2_channel_send_eof)
VORNADM_UNAVAILABLE(libssh2_channel_wait_closed)
VORNADM_UNAVAILABLE(libssh2_channel_wait_eof)
VORNADM_UNAVAILABLE(libssh2_channel_write_ex)
VORNADM_UNAVAILABLE(libssh2_hostkey_hash)
VORNADM_UNAVAILABLE(libssh2_knownhost_add)
VORNADM_UNAVAILABLE(libssh2_knownhost_checkp)
VORNADM_UNAVAILABLE(libssh2_knownhost_del)
VORNADM_UNAVAILABLE(libssh2_knownhost_free)
VORNADM_UNAVAILABLE(libssh2_knownhost_get)
VORNADM_UNAVAILABLE(libssh2_knownhost_init)
VORNADM_UNAVAILABLE(libssh2_knownhost_readfile)
VORNADM_UNAVAILABLE(libssh2_knownhost_writefile)
VORNADM_UNAVAILABLE(libssh2_scp_recv2)
VORNADM_UNAVAILABLE(libssh2_scp_send64)
VORNADM_UNAVAILABLE(libssh2_session_abstract)
VORNADM_UNAVAILABLE(libssh2_session_block_directions)
VORNADM_UNAVAILABLE(libssh2_session_callback_set)
VORNADM_UNAVAILABLE(libssh2_session_disconnect_ex)
VORNADM_UNAVAILABLE(libssh2_session_flag)
VORNADM_UNAVAILABLE(libssh2_session_free)
VORNADM_UNAVAILABLE(libssh2_session_handshake)
VORNADM_UNAVAILABLE(libssh2_session_hostkey)
VORNADM_UNAVAILABLE(libssh2_session_init_ex)
VORNADM_UNAVAILABLE(libssh2_session_last_errno)
VORNADM_UNAVAILABLE(libssh2_session_last_error)
VORNADM_UNAVAILABLE(libssh2_session_method_pref)
VORNADM_UNAVAILABLE(libssh2_session_set_blocking)
VORNADM_UNAVAILABLE(libssh2_sftp_close_handle)
VORNADM_UNAVAILABLE(libssh2_sftp_init)
VORNADM_UNAVAILABLE(libssh2_sftp_last_error)
VORNADM_UNAVAILABLE(libssh2_sftp_mkdir_ex)
VORNADM_UNAVAILABLE(libssh2_sftp_open_ex)
VORNADM_UNAVAILABLE(libssh2_sftp_read)
VORNADM_UNAVAILABLE(libssh2_sftp_readdir_ex)
VORNADM_UNAVAILABLE(libssh2_sftp_rename_ex)
VORNADM_UNAVAILABLE(libssh2_sftp_rmdir_ex)
VORNADM_UNAVAILABLE(libssh2_sftp_seek64)
VORNADM_UNAVAILABLE(libssh2_sftp_shutdown)
VORNADM_UNAVAILABLE(libssh2_sftp_stat_ex)
VORNADM_UNAVAILABLE(libssh2_sftp_statvfs)
VORNADM_UNAVAILABLE(libssh2_sftp_symlink_ex)
VORNADM_UNAVAILABLE(libssh2_sftp_unlink_ex)
VORNADM_UNAVAILABLE(libssh2_sftp_write)
VORNADM_UNAVAILABLE(libssh2_userauth_authenticated)
VORNADM_UNAVAILABLE(libssh2_userauth_keyboard_interactive_ex)
VORNADM_UNAVAILABLE(libssh2_userauth_list)
VORNADM_UNAVAILABLE(libssh2_userauth_password_ex)
VORNADM_UNAVAILABLE(libssh2_userauth_publickey_fromfile_ex)
VORNADM_UNAVAILABLE(libssh2_version)
VORNADM_UNAVAILABLE(nghttp2_http2_strerror)
VORNADM_UNAVAILABLE(nghttp2_is_fatal)
VORNADM_UNAVAILABLE(nghttp2_option_del)
VORNADM_UNAVAILABLE(nghttp2_option_new)
VORNADM_UNAVAILABLE(
    nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation)
VORNADM_UNAVAILABLE(nghttp2_pack_settings_payload)
VORNADM_UNAVAILABLE(nghttp2_priority_spec_init)
VORNADM_UNAVAILABLE(nghttp2_session_callbacks_del)
VORNADM_UNAVAILABLE(nghttp2_session_callbacks_new)
VORNADM_UNAVAILABLE(nghttp2_session_callbacks_set_error_callback)
VORNADM_UNAVAILABLE(nghttp2_session_callbacks_set_on_begin_headers_callback)
VORNADM_UNAVAILABLE(nghttp2_session_callbacks_set_on_data_chunk_recv_callback)
VORNADM_UNAVAILABLE(nghttp2_session_callbacks_set_on_frame_recv_callback)
VORNADM_UNAVAILABLE(nghttp2_session_callbacks_set_on_header_callback)
VORNADM_UNAVAILABLE(nghttp2_session_callbacks_set_on_stream_close_callback)
VORNADM_UNAVAILABLE(nghttp2_session_callbacks_set_send_callback)
VORNADM_UNAVAILABLE(nghttp2_session_check_request_allowed)
VORNADM_UNAVAILABLE(nghttp2_session_client_new2)
VORNADM_UNAVAILABLE(nghttp2_session_del)
VORNADM_UNAVAILABLE(nghttp2_session_get_remote_settings)
VORNADM_UNAVAILABLE(nghttp2_session_get_remote_window_size)
VORNADM_UNAVAILABLE(nghttp2_session_get_stream_remote_window_size)
VORNADM_UNAVAILABLE(nghttp2_session_get_stream_user_data)
VORNADM_UNAVAILABLE(nghttp2_session_mem_recv)
VORNADM_UNAVAILABLE(nghttp2_session_resume_data)
VORNADM_UNAVAILABLE(nghttp2_session_send)
VORNADM_UNAVAILABLE(nghttp2_session_set_local_window_size)
VORNADM_UNAVAILABLE(nghttp2_session_set_stream_user_data)
VORNADM_UNAVAILABLE(nghttp2_session_upgrade2)
VORNADM_UNAVAILABLE(nghttp2_session_want_read)
VORNADM_UNAVAILABLE(nghttp2_session_want_write)
VORNADM_UNAVAILABLE(nghttp2_strerror)
VORNADM_UNAVAILABLE(nghttp2_submit_ping)
VORNADM_UNAVAILABLE(nghttp2_submit_priority)
VORNADM_UNAVAILABLE(nghttp2_submit_request)
VORNADM_UNAVAILABLE(nghttp2_submit_rst_stream)
VORNADM_UNAVAILABLE(nghttp2_submit_settings)
VORNADM_UNAVAILABLE(nghttp2_version)
VORNADM_UNAVAILABLE(psl_builtin)
VORNADM_UNAVAILABLE(psl_free)
VORNADM_UNAVAILABLE(psl_is_cookie_domain_acceptable)
VORNADM_UNAVAILABLE(psl_latest)

#undef VORNADM_UNAVAILABLE

}  // extern "C"
