"""Objects through their whole life on the bundled catalog server: created,
read, changed, listed and deleted through the client classes, with the
server's replies decoded into model objects."""
import pytest

import _client_pytest as m

C = m.catalog_classes()


@pytest.fixture
def client(catalog_server):
    c = m.UnityCatalogClient(catalog_server.url)
    c.create_catalog("main", comment="first")
    c.catalog("main").create_schema("default")
    return c


def test_catalogs_and_schemas(client):
    cat = client.catalog("main")
    assert cat.get().comment == "first"
    updated = cat.update(comment="second", properties={"k": "v"})
    assert (updated.comment, updated.properties) == ("second", {"k": "v"})
    assert [s.full_name for s in cat.list_schemas()] == ["main.default"]
    schema = client.schema("main", "default")
    assert schema.update(comment="c").comment == "c"
    schema.delete()
    assert cat.list_schemas() == []
    cat.delete()
    with pytest.raises(m.NotFoundError):
        cat.get()


def test_tables_volumes_functions(client):
    schema = client.schema("main", "default")
    columns = [C["Column"](name="id", type_name=C["ColumnTypeName"].LONG, type_text="bigint", position=0)]
    t = schema.create_table("t", C["TableType"].MANAGED, C["DataSourceFormat"].DELTA, columns=columns)
    assert (t.full_name, t.table_type, t.columns[0].name) == ("main.default.t", C["TableType"].MANAGED, "id")
    table = client.table("main", "default", "t")
    assert table.get().columns[0].type_name == C["ColumnTypeName"].LONG
    assert table.get_table_exists().table_exists is True
    assert [x.name for x in schema.list_tables()] == ["t"]
    table.delete()
    assert table.get_table_exists().table_exists is False

    v = schema.create_volume("v", C["VolumeType"].MANAGED)
    assert v.full_name == "main.default.v"
    volume = schema.volume("v")
    assert volume.update(comment="x").comment == "x"
    assert [x.name for x in client.list_volumes("main", "default")] == ["v"]
    volume.delete()

    f = schema.create_function(C["CreateFunction"](name="f", catalog_name="main", schema_name="default",
                                                   data_type="INT", full_data_type="int",
                                                   routine_body=C["RoutineBody"].SQL, routine_definition="1",
                                                   parameter_style=C["ParameterStyle"].S,
                                                   is_deterministic=True, sql_data_access=C["SqlDataAccess"].NO_SQL,
                                                   is_null_call=False, security_type=C["SecurityType"].DEFINER))
    assert f.full_name == "main.default.f"
    assert client.function("main", "default", "f").update(owner="o").owner == "o"
    assert [x.name for x in schema.list_functions()] == ["f"]
    client.function("main", "default", "f").delete()


def test_registered_models_and_versions(client):
    schema = client.schema("main", "default")
    rm = schema.create_registered_model("rm")
    assert rm.full_name == "main.default.rm"
    mv = client.create_model_version("rm", "main", "default", "s3://b/src")
    assert mv.version == 1
    got = client.get_model_version("main.default.rm", 1)
    assert got == client.list_model_versions("main.default.rm")[0]
    assert client.update_model_version("main.default.rm", 1, comment="c").comment == "c"
    assert client.finalize_model_version("main.default.rm", 1).status == C["ModelVersionStatus"].READY
    assert client.generate_temporary_model_version_credentials(
        "main", "default", "rm", 1,
        C["GenerateTemporaryModelVersionCredentialsRequestOperation"].READ_MODEL_VERSION).aws_temp_credentials
    assert client.delete_model_version("main.default.rm", 1) is None
    assert [x.name for x in schema.list_registered_models()] == ["rm"]
    client.registered_model("main", "default", "rm").delete()


def test_sharing_objects(client):
    share = client.create_share("sh", comment="c")
    assert share.name == "sh"
    assert client.share("sh").get().comment == "c"
    assert [s.name for s in client.list_shares()] == ["sh"]
    r = client.create_recipient("r", C["AuthenticationType"].TOKEN, "owner")
    assert r.owner == "owner"
    assert client.recipient("r").update(comment="x").comment == "x"
    p = client.create_provider("p", C["ProviderAuthenticationType"].TOKEN, recipient_profile_str="{}")
    assert p.name == "p"
    assert [x.name for x in client.list_providers()] == ["p"]
    for obj in (client.share("sh"), client.recipient("r"), client.provider("p")):
        obj.delete()


def test_access_objects(client):
    cred = client.create_credential("cr", C["Purpose"].STORAGE,
                                    aws_iam_role=C["AwsIamRoleConfig"](role_arn="arn:aws:iam::1:role/r"))
    assert cred.aws_iam_role.role_arn == "arn:aws:iam::1:role/r"
    assert [c.name for c in client.list_credentials(purpose=C["Purpose"].STORAGE)] == ["cr"]
    el = client.create_external_location("el", "s3://bucket/el", "cr")
    assert el.url == "s3://bucket/el"
    assert client.external_location("el").update(read_only=True).read_only is True
    conn = client.create_connection("cn", C["ConnectionType"].BIGQUERY, {"host": "h"})
    assert conn.connection_type == C["ConnectionType"].BIGQUERY
    assert [c.name for c in client.list_connections()] == ["cn"]
    for obj in (client.connection("cn"), client.external_location("el"), client.credential("cr")):
        obj.delete()


def test_tags_policies_agents(client):
    tp = client.create_tag_policy(C["TagPolicy"](tag_key="team", description="d"))
    assert tp.tag_key == "team"
    assert client.tag_policy("team").update(C["TagPolicy"](description="e"), "description").description == "e"
    assert [t.tag_key for t in client.list_tag_policies()] == ["team"]
    client.catalog("main").get()
    a = client.create_entity_tag_assignment(C["EntityTagAssignment"](entity_type="catalogs", entity_name="main",
                                                                     tag_key="team", tag_value="data"))
    assert a.tag_value == "data"
    page = client.list_entity_tag_assignments("catalogs", "main")
    assert [x.tag_key for x in page.tag_assignments] == ["team"]
    client.delete_entity_tag_assignment("catalogs", "main", "team")

    info = client.policy("catalog/main").create_policy(C["PolicyInfo"](name="pol", to_principals=["u"]))
    assert info.name == "pol"
    assert client.policy("catalog/main/pol").get().to_principals == ["u"]
    client.policy("catalog/main/pol").delete()

    agent = client.schema("main", "default").create_agent("ag", C["InvocationProtocol"].MCP, "http://e")
    assert agent.endpoint == "http://e"
    assert client.agent("main", "default", "ag").get().name == "ag"
    skill = client.create_agent_skill("main", "default", "sk", C["AgentSkillType"].MANAGED, allowed_tools=["x"])
    assert skill.allowed_tools == ["x"]
    assert [s.name for s in client.list_agent_skills("main", "default")] == ["sk"]


def test_temporary_credentials(client):
    t = client.schema("main", "default").create_table("t", C["TableType"].MANAGED, C["DataSourceFormat"].DELTA)
    cred = client.generate_temporary_table_credentials(
        t.table_id, C["GenerateTemporaryTableCredentialsRequestOperation"].READ)
    assert type(cred).__name__ == "TemporaryCredential" and cred.url
    path = client.generate_temporary_path_credentials(
        "s3://bucket/x", C["GenerateTemporaryPathCredentialsRequestOperation"].PATH_READ)
    assert path.aws_temp_credentials is not None
