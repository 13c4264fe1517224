// The attribute catalog: every attribute name the system knows, per origin,
// in one table. Everything else in this package (the builder types, their
// methods, the name checks and the catalog listing) is expanded from it.
//
// KELTO_ATTRIBUTES_WORKLOAD_TABLE(B, E): one B(Builder, first segment, E...)
// per workload origin; each E(Method, Kind, segments after the first...) is
// one name and the builder method that makes it. Kind is the method's
// argument list: Text (value), KeyText (the variable segment, then the
// value), Uint32 or Uint64 (an unsigned value written in decimal).
//
// KELTO_ATTRIBUTES_AGENT_TABLE(B, E): one B(Builder, first segment, E...)
// per agent attestation method; each E(segments after the first...) is one
// name.
//
// kVar marks a variable segment: exactly one segment of any text (a label
// key with dots, a container name, a whole claim path).
#pragma once

// clang-format off
#define KELTO_ATTRIBUTES_WORKLOAD_TABLE(B, E) \
  B(Custom, "custom", \
    E(Attribute, KeyText, kVar)) \
  B(Docker, "docker", \
    E(Container_Image, Text, "container", "image") \
    E(Container_Label, KeyText, "container", "label", kVar) \
    E(Container_Env, KeyText, "container", "env", kVar) \
    E(Container_ImageConfigDigest, Text, "container", "image_config_digest") \
    E(Image_Signature_Value, Text, "image", "signature", "value") \
    E(Image_Signature_Subject, Text, "image", "signature", "subject") \
    E(Image_Signature_Issuer, Text, "image", "signature", "issuer") \
    E(Image_Signature_LogId, Text, "image", "signature", "log_id") \
    E(Image_Signature_LogIndex, Uint64, "image", "signature", "log_index") \
    E(Image_Signature_IntegratedTime, Uint64, "image", "signature", "integrated_time") \
    E(Image_Signature_SignedEntryTimestamp, Text, "image", "signature", "signed_entry_timestamp")) \
  B(JWT, "jwt", \
    E(Claim, KeyText, "claim", kVar)) \
  B(Kubernetes, "kubernetes", \
    E(Pod_Name, Text, "pod", "name") \
    E(Pod_Namespace, Text, "pod", "namespace") \
    E(Pod_Uid, Text, "pod", "uid") \
    E(Pod_ServiceAccount, Text, "pod", "service_account") \
    E(Pod_Node_Name, Text, "pod", "node", "name") \
    E(Pod_ImageCount, Uint32, "pod", "image_count") \
    E(Pod_InitImageCount, Uint32, "pod", "init_image_count") \
    E(Pod_Container__Image_Name, KeyText, "pod", "container", kVar, "image", "name") \
    E(Pod_Container__Image_Id, KeyText, "pod", "container", kVar, "image", "id") \
    E(Pod_InitContainer__Image_Name, KeyText, "pod", "init_container", kVar, "image", "name") \
    E(Pod_InitContainer__Image_Id, KeyText, "pod", "init_container", kVar, "image", "id") \
    E(Pod_Owner, Text, "pod", "owner") \
    E(Pod_OwnerUid, Text, "pod", "owner_uid") \
    E(Pod_Annotation, KeyText, "pod", "annotation", kVar) \
    E(Pod_Label, KeyText, "pod", "label", kVar) \
    E(Namespace_Name, Text, "namespace", "name") \
    E(Namespace_Uid, Text, "namespace", "uid") \
    E(Namespace_Annotation, KeyText, "namespace", "annotation", kVar) \
    E(Namespace_Label, KeyText, "namespace", "label", kVar) \
    E(Container_Name, Text, "container", "name") \
    E(Container_Image_Name, Text, "container", "image", "name") \
    E(Container_Image_Id, Text, "container", "image", "id") \
    E(Image_Signature_Value, Text, "image", "signature", "value") \
    E(Image_Signature_Subject, Text, "image", "signature", "subject") \
    E(Image_Signature_Issuer, Text, "image", "signature", "issuer") \
    E(Image_Signature_LogId, Text, "image", "signature", "log_id") \
    E(Image_Signature_LogIndex, Uint64, "image", "signature", "log_index") \
    E(Image_Signature_IntegratedTime, Uint64, "image", "signature", "integrated_time") \
    E(Image_Signature_SignedEntryTimestamp, Text, "image", "signature", "signed_entry_timestamp")) \
  B(Linux, "linux", \
    E(User_Id, Uint32, "user", "id") \
    E(User_Name, Text, "user", "name") \
    E(Group_Id, Uint32, "group", "id") \
    E(Group_Name, Text, "group", "name") \
    E(SuppGroup_Id, Uint32, "supp_group", "id") \
    E(SuppGroup_Name, Text, "supp_group", "name") \
    E(Binary_Path, Text, "binary", "path") \
    E(Binary_Sha256, Text, "binary", "sha256")) \
  B(SystemD, "systemd", \
    E(Id, Text, "id") \
    E(FragmentPath, Text, "fragment_path") \
    E(ControlGroup, Text, "control_group") \
    E(InvocationId, Text, "invocation_id"))

#define KELTO_ATTRIBUTES_AGENT_TABLE(B, E) \
  B(AWSIID, "aws_iid", \
    E("account", "id") \
    E("ec2", "instance", "availability_zone") \
    E("ec2", "instance", "id") \
    E("ec2", "instance", "image_id") \
    E("ec2", "instance", "region") \
    E("ec2", "instance", "tag", kVar) \
    E("ec2", "security_group", "id") \
    E("ec2", "security_group", "name") \
    E("iam", "role")) \
  B(AWSToken, "aws_token", \
    E("account", "id") \
    E("identity_store_user_id") \
    E("org", "id") \
    E("principal_tags", kVar) \
    E("request_tags", kVar) \
    E("source_region")) \
  B(Agent, "agent", \
    E("id")) \
  B(AzureIMDS, "azure_imds", \
    E("location") \
    E("network_security_group") \
    E("resource_group") \
    E("subscription", "id") \
    E("tenant", "id") \
    E("virtual_network") \
    E("virtual_network_subnet") \
    E("vm", "id") \
    E("vm", "name") \
    E("vm", "tag", kVar) \
    E("vmss", "name")) \
  B(AzureMSI, "azure_msi", \
    E("azure_resource", "id") \
    E("identity", "app_id") \
    E("identity", "principal_id") \
    E("managed_identity", "id") \
    E("managed_identity", "type") \
    E("tenant", "id")) \
  B(CustomJWT, "custom_jwt", \
    E(kVar)) \
  B(GCPAgentIdentity, "gcp_agent_identity", \
    E("location") \
    E("org", "id") \
    E("project", "number") \
    E("resource", "id") \
    E("resource", "type") \
    E("service")) \
  B(GCPIIT, "gcp_iit", \
    E("instance_creation_timestamp") \
    E("instance_id") \
    E("instance_name") \
    E("label", kVar) \
    E("metadata", kVar) \
    E("project_id") \
    E("project_number") \
    E("service_account", "email") \
    E("service_account", "id") \
    E("zone")) \
  B(HTTPDNS, "http_dns", \
    E("hostname") \
    E("port")) \
  B(Kerberos, "kerberos", \
    E("logon_domain", "name") \
    E("logon_domain", "sid") \
    E("logon_server") \
    E("principal") \
    E("realm") \
    E("spn") \
    E("user_sid")) \
  B(LegacyProvider, "provider", \
    E("aws", "account_id") \
    E("aws", "instance_id") \
    E("aws", "region") \
    E("aws", "tags", kVar)) \
  B(SSHPoP, "ssh_pop", \
    E("key", "id") \
    E("key", "type") \
    E("principal") \
    E("serial") \
    E("type") \
    E("valid", "after") \
    E("valid", "before")) \
  B(StaticKey, "static_key", \
    E("name")) \
  B(TpmDevID, "tpm_devid", \
    E("certificate", "fingerprint") \
    E("certificate", "issuer_cn") \
    E("certificate", "serial_number") \
    E("certificate", "subject_cn") \
    E("ek", "manufacturer") \
    E("ek", "model") \
    E("ek", "public_hash") \
    E("ek", "serial_number") \
    E("ek", "version")) \
  B(TpmEk, "tpm_ek", \
    E("manufacturer") \
    E("model") \
    E("public_hash") \
    E("serial_number") \
    E("version")) \
  B(X509Pop, "x509_pop", \
    E("ca", kVar) \
    E("san", kVar) \
    E("serial_number") \
    E("subject", "common_name"))
// clang-format on
