// ISO 639-3 code table: every three-letter code, and the languages that also
// have a two-letter ISO 639-1 code. Generated from Debian's iso-codes
// (iso_639-3.json); keep both arrays sorted.
#include "audio_toolkit/text/iso639.hpp"

#include <algorithm>
#include <array>

namespace velto::text::iso639 {
namespace {
// All three-letter codes, concatenated, sorted.
constexpr std::string_view kAlpha3 =
    "aaaaabaacaadaaeaafaagaahaaiaakaalaanaaoaapaaqaaraasaataauaawaaxaazabaabb"
    "abcabdabeabfabgabhabiabjabkablabmabnaboabpabqabrabsabtabuabvabwabxabyabz"
    "acaacbacdaceacfachaciackaclacmacnacpacqacracsactacuacvacwacxacyaczadaadb"
    "addadeadfadgadhadiadjadladnadoadqadradsadtaduadwadxadyadzaeaaebaecaedaee"
    "aekaelaemaenaeqaeraesaeuaewaeyaezafbafdafeafgafhafiafkafnafoafpafrafsaft"
    "afuafzagaagbagcagdageagfaggaghagiagjagkaglagmagnagoagqagragsagtaguagvagw"
    "agxagyagzahaahbahgahhahiahkahlahmahnahoahpahrahsahtaiaaibaicaidaieaifaig"
    "aihaiiaijaikailaimainaioaipaiqairaitaiwaixaiyajaajgajiajnajpajsajuajwajz"
    "akaakbakcakdakeakfakgakhakiakjakkaklakmakoakpakqakraksaktakuakvakwakxaky"
    "akzalaalcaldalealfalhalialjalkallalmalnaloalpalqalralsaltalualwalxalyalz"
    "amaambamcameamfamgamhamiamjamkamlammamnamoampamqamramsamtamuamvamwamxamy"
    "amzanaanbancandaneanfanganhanianjankanlanmannanoanpanqanransantanuanvanw"
    "anxanyanzaoaaobaocaodaoeaofaogaoiaojaokaolaomaonaoraosaotaouaoxaozapbapc"
    "apdapeapfapgaphapiapjapkaplapmapnapoappapqaprapsaptapuapvapwapxapyapzaqc"
    "aqdaqgaqkaqmaqnaqpaqraqtaqzaraarbarcardareargarhariarjarkarlarnaroarparq"
    "arrarsaruarvarwarxaryarzasaasbascaseasfasgashasiasjaskaslasmasnasoaspasq"
    "asrassastasuasvaswasxasyaszataatbatcatdateatgatiatjatkatlatmatnatoatpatq"
    "atratsattatuatvatwatxatyatzauaaubaucaudaugauhauiaujaukaulaumaunauoaupauq"
    "aurautauuauwauxauyauzavaavbavdaveaviavkavlavmavnavoavsavtavuavvawaawbawc"
    "aweawgawhawiawkawmawnawoawrawsawtawuawvawwawxawyaxbaxeaxgaxkaxlaxmaxxaya"
    "aybaycaydayeaygayhayiaykaylaymaynayoaypayqayraysaytayuayzazaazbazdazeazg"
    "azjazmaznazoaztazzbaababbacbaebafbagbahbajbakbalbambanbaobapbarbasbaubav"
    "bawbaxbaybbabbbbbcbbdbbebbfbbgbbhbbibbjbbkbblbbmbbnbbobbpbbqbbrbbsbbtbbu"
    "bbvbbwbbxbbybcabcbbccbcdbcebcfbcgbchbcibcjbckbclbcmbcnbcobcpbcqbcrbcsbct"
    "bcubcvbcwbcybczbdabdbbdcbddbdebdfbdgbdhbdibdjbdkbdlbdmbdnbdobdpbdqbdrbds"
    "bdtbdubdvbdwbdxbdybdzbeabebbecbedbeebefbegbehbeibejbekbelbembenbeobepbeq"
    "besbetbeubevbewbexbeybezbfabfbbfcbfdbfebffbfgbfhbfibfjbfkbflbfmbfnbfobfp"
    "bfqbfrbfsbftbfubfwbfxbfybfzbgabgbbgcbgdbgebgfbggbgibgjbgkbglbgnbgobgpbgq"
    "bgrbgsbgtbgubgvbgwbgxbgybgzbhabhbbhcbhdbhebhfbhgbhhbhibhjbhlbhmbhnbhobhp"
    "bhqbhrbhsbhtbhubhvbhwbhxbhybhzbiabibbidbiebifbigbikbilbimbinbiobipbiqbir"
    "bisbitbiubivbiwbixbiybizbjabjbbjcbjebjfbjgbjhbjibjjbjkbjlbjmbjnbjobjpbjr"
    "bjsbjtbjubjvbjwbjxbjybjzbkabkcbkdbkfbkgbkhbkibkjbkkbklbkmbknbkobkpbkqbkr"
    "bksbktbkubkvbkwbkxbkybkzblablbblcbldbleblfblhblibljblkbllblmblnbloblpblq"
    "blrblsbltblvblwblxblyblzbmabmbbmcbmdbmebmfbmgbmhbmibmjbmkbmlbmmbmnbmobmp"
    "bmqbmrbmsbmtbmubmvbmwbmxbmzbnabnbbncbndbnebnfbngbnibnjbnkbnlbnmbnnbnobnp"
    "bnqbnrbnsbnubnvbnwbnxbnybnzboabobbodboebofbogbohboibojbokbolbombonboobop"
    "boqborbosbotboubovbowboxboybozbpabpcbpdbpebpgbphbpibpjbpkbplbpmbpnbpobpp"
    "bpqbprbpsbptbpubpvbpwbpxbpybpzbqabqbbqcbqdbqfbqgbqhbqibqjbqkbqlbqmbqnbqo"
    "bqpbqqbqrbqsbqtbqubqvbqwbqxbqybqzbrabrbbrcbrdbrebrfbrgbrhbribrjbrkbrlbrm"
    "brnbrobrpbrqbrrbrsbrtbrubrvbrwbrxbrybrzbsabsbbscbsebsfbsgbshbsibsjbskbsl"
    "bsmbsnbsobspbsqbsrbssbstbsubsvbswbsxbsybtabtcbtdbtebtfbtgbthbtibtjbtmbtn"
    "btobtpbtqbtrbtsbttbtubtvbtwbtxbtybtzbuabubbucbudbuebufbugbuhbuibujbukbul"
    "bumbunbuobupbuqbusbutbuubuvbuwbuxbuybuzbvabvbbvcbvdbvebvfbvgbvhbvibvjbvk"
    "bvlbvmbvnbvobvpbvqbvrbvtbvubvvbvwbvxbvybvzbwabwbbwcbwdbwebwfbwgbwhbwibwj"
    "bwkbwlbwmbwnbwobwpbwqbwrbwsbwtbwubwwbwxbwybwzbxabxbbxcbxdbxebxfbxgbxhbxi"
    "bxjbxkbxlbxmbxnbxobxpbxqbxrbxsbxubxvbxwbxzbyabybbycbydbyebyfbygbyhbyibyj"
    "bykbylbymbynbyobypbyqbyrbysbytbyvbywbyxbyzbzabzbbzcbzdbzebzfbzgbzhbzibzj"
    "bzkbzlbzmbznbzobzpbzqbzrbzsbztbzubzvbzwbzxbzybzzcaacabcaccadcaecafcagcah"
    "cajcakcalcamcancaocapcaqcarcascatcavcawcaxcaycazcbbcbccbdcbgcbicbjcbkcbl"
    "cbncbocbqcbrcbscbtcbucbvcbwcbycccccdcceccgcchccjcclccmccoccpccrcdacdecdf"
    "cdhcdicdjcdmcdncdocdrcdscdycdzceacebcegcekcencescetceycfacfdcfgcfmcgacgc"
    "cggcgkchachbchcchdchechfchgchhchjchkchlchmchnchochpchqchrchtchuchvchwchx"
    "chychzciacibciccidciecihcikcimcincipcirciwciycjacjecjhcjicjkcjmcjncjocjp"
    "cjscjvcjyckbckhcklckmcknckockqckrckscktckuckvckxckyckzclaclccldcleclhcli"
    "cljclkcllclmclocltcluclwclycmacmecmgcmicmlcmmcmncmocmrcmscmtcnacnbcnccng"
    "cnhcnicnkcnlcnocnpcnqcnrcnscntcnucnwcnxcoacobcoccodcoecofcogcohcojcokcol"
    "comconcoocopcoqcorcoscotcoucovcowcoxcozcpacpbcpccpgcpicpncpocpscpucpxcpy"
    "cqdcracrbcrccrdcrecrfcrgcrhcricrjcrkcrlcrmcrncrocrqcrrcrscrtcrvcrwcrxcry"
    "crzcsacsbcsccsdcsecsfcsgcshcsicsjcskcslcsmcsncsocspcsqcsrcsscstcsvcswcsx"
    "csycszctactcctdctectgcthctlctmctnctoctpctscttctuctyctzcuacubcuccuhcuicuj"
    "cukculcuocupcuqcurcutcuucuvcuwcuxcuycvgcvncwacwbcwdcwecwgcwtcyacybcymcyo"
    "czhczkcznczocztdaadacdaddaedagdahdaidajdakdaldamdandaodaqdardasdaudavdaw"
    "daxdazdbadbbdbddbedbfdbgdbidbjdbldbmdbndbodbpdbqdbrdbtdbudbvdbwdbydccdcr"
    "ddadddddeddgddiddjddnddoddrddsddwdecdeddeedefdegdehdeidekdeldemdendepdeq"
    "derdesdeudevdezdgadgbdgcdgddgedggdghdgidgkdgldgndgodgrdgsdgtdgwdgxdgzdhd"
    "dhgdhidhldhmdhndhodhrdhsdhudhvdhwdhxdiadibdicdiddifdigdihdiidijdikdildim"
    "dindiodipdiqdirdisdiudivdiwdixdiydizdjadjbdjcdjddjedjfdjidjjdjkdjmdjndjo"
    "djrdjudjwdkadkgdkkdkrdksdkxdlgdlkdlmdlndmadmbdmcdmddmedmfdmgdmkdmldmmdmo"
    "dmrdmsdmudmvdmwdmxdmydnadnddnedngdnidnjdnkdnndnodnrdntdnudnvdnwdnydoadob"
    "docdoedofdohdoidokdoldondoodopdoqdordosdotdovdowdoxdoydozdppdrbdrcdrddre"
    "drgdridrldrndrodrqdrsdrtdrudrydsbdsedshdsidsldsndsodsqdszdtadtbdtddthdti"
    "dtkdtmdtndtodtpdtrdtsdttdtudtyduadubducduedufdugduhduidukduldumdunduodup"
    "duqdurdusduuduvduwduxduyduzdvadwadwkdwrdwsdwudwwdwydwzdyadybdyddygdyidym"
    "dyndyodyudyydzadzedzgdzldzndzoeaaebcebgebkeboebrebuecrecsecyeeeefaefeefi"
    "egaeglegmegoegyehsehueipeiteivejaekaekeekgekiekkeklekmekoekpekrekyeleelh"
    "elielkellelmeloeluelxemaembemeemgemiemkemmemnempemqemsemuemwemxemyemzena"
    "enbencendenfengenhenlenmennenoenqenrenuenvenwenxeotepiepoeraergerherierk"
    "eroerrerserterweseesgeshesieskeslesmesnesoesqessestesuesyetbetcethetneto"
    "etretsettetuetxetzeuseveevhevneweewoexteyaeyoezaezefaafabfadfaffagfahfai"
    "fajfakfalfamfanfaofapfarfasfatfaufaxfayfazfblfcsferffiffmfgrfiafiefiffij"
    "filfinfipfirfitfiwfkkfkvflaflhflifllflnflrflyfmpfmufnbfngfnifodfoifomfon"
    "forfosfpefqsfrafrcfrdfrkfrmfrofrpfrqfrrfrsfrtfryfsefslfssfubfucfudfuefuf"
    "fuhfuifujfulfumfunfuqfurfutfuufuvfuyfvrfwafwegaagabgacgadgaegafgaggahgai"
    "gajgakgalgamgangaogapgaqgargasgatgaugawgaxgaygazgbagbbgbdgbegbfgbggbhgbi"
    "gbjgbkgblgbmgbngbogbpgbqgbrgbsgbugbvgbwgbxgbygbzgccgcdgcegcfgclgcngcrgct"
    "gdagdbgdcgddgdegdfgdggdhgdigdjgdkgdlgdmgdngdogdqgdrgdsgdtgdugdxgeagebgec"
    "gedgefgeggehgeigejgekgelgeqgesgevgewgexgeygezgfkgftggaggbggdggegggggkggl"
    "ggtgguggwghaghcgheghhghkghlghnghoghrghsghtgiagibgicgidgiegiggihgiigilgim"
    "gingipgiqgirgisgitgiugiwgixgiygizgjkgjmgjngjrgjugkagkdgkegkngkogkpgkugla"
    "glbglcgldgleglgglhgljglkgllgloglrgluglvglwglygmagmbgmdgmggmhgmlgmmgmngmr"
    "gmugmvgmxgmygmzgnagnbgncgndgnegnggnhgnignjgnkgnlgnmgnngnognqgnrgntgnugnw"
    "gnzgoagobgocgodgoegofgoggohgoigojgokgolgomgongoogopgoqgorgosgotgougovgow"
    "goxgoygozgpagpegpngqagqigqngqrgqugragrbgrcgrdgrggrhgrigrjgrmgrngrogrqgrr"
    "grsgrtgrugrvgrwgrxgrygrzgsegsggslgsmgsngsogspgssgswgtagtuguagubgucgudgue"
    "gufgugguhguigujgukgulgumgunguogupguqgurgusgutguuguwguxguzgvagvcgvegvfgvj"
    "gvlgvmgvngvogvpgvrgvsgvygwagwbgwcgwdgwegwfgwggwigwjgwmgwngwrgwtgwugwwgwx"
    "gxxgyagybgydgyegyfgyggyigylgymgyngyogyrgyygyzgzagzigznhaahabhachadhaehaf"
    "haghahhaihajhakhalhamhanhaohaphaqharhashathauhavhawhaxhayhazhbahbbhbnhbo"
    "hbshbuhcahchhdnhdshdyheahebhedheghehheihemherhgmhgwhhihhrhhyhiahibhidhif"
    "highihhiihijhikhilhinhiohirhithiwhixhjihkahkehkhhkkhknhkshlahlbhldhlehlt"
    "hluhmahmbhmchmdhmehmfhmghmhhmihmjhmkhmlhmmhmnhmohmphmqhmrhmshmthmuhmvhmw"
    "hmyhmzhnahndhnehnghnhhnihnjhnnhnohnshnuhoahobhochodhoehohhoihojholhomhoo"
    "hophorhoshothovhowhoyhozhpohpshrahrchrehrkhrmhrohrphrthruhrvhrwhrxhrzhsb"
    "hshhslhsnhsshtihtohtshtuhtxhubhuchudhuehufhughuhhuihujhukhulhumhunhuohup"
    "huqhurhushuthuuhuvhuwhuxhuyhuzhvchvehvkhvnhvvhwahwchwohyahyehywiaiianiar"
    "ibaibbibdibeibgibhiblibmibniboibribuibyicaichiclicridaidbidciddideidiido"
    "idridsidtiduifaifbifeiffifkifmifuifyigbigeiggigligmignigoigsigwihbihiihp"
    "ihwiiiiinijcijeijjijnijsikeikiikkiklikoikpikriksiktikuikvikwikxikzilailb"
    "ileilgiliilkilmiloilpilsiluilvimaimiimlimnimoimrimsimtimyinainbindinginh"
    "injinlinminninoinpinsintinzioriouiowipiipkipoiquiqwireirhiriirkirnirriru"
    "irxiryisaiscisdiseisgishisiiskislismisnisoisristisuitaitbitditeitiitkitl"
    "itmitoitritsittitvitwitxityitziumivbivviwkiwmiwoiwsixcixliyaiyoiyxizhizr"
    "izzjaajabjacjadjaejafjahjajjakjaljamjanjaojaqjasjatjaujavjaxjayjazjbejbi"
    "jbjjbkjbmjbnjbojbrjbtjbujbwjcsjctjdajdgjdtjebjeejehjeijekjeljenjerjetjeu"
    "jgbjgejgkjgojhijhsjiajibjicjidjiejigjihjiijiljimjiojiqjitjiujivjiyjjejjr"
    "jkajkmjkojkpjkrjksjkujlejlsjmajmbjmcjmdjmijmljmnjmrjmsjmwjmxjnajndjngjni"
    "jnjjnljnsjobjodjogjorjosjowjpajpnjprjqrjrajrbjrrjrtjrujsljuajubjucjudjuh"
    "juijukjuljumjunjuojupjurjusjutjuujuwjuyjvdjvnjwijyajyejyykaakabkackadkae"
    "kafkagkahkaikajkakkalkamkankaokapkaqkaskatkaukavkawkaxkaykazkbakbbkbckbd"
    "kbekbgkbhkbikbjkbkkblkbmkbnkbokbpkbqkbrkbskbtkbukbvkbwkbxkbykbzkcakcbkcc"
    "kcdkcekcfkcgkchkcikcjkckkclkcmkcnkcokcpkcqkcrkcskctkcukcvkcwkcxkcykczkda"
    "kdckddkdekdfkdgkdhkdikdjkdkkdlkdmkdnkdpkdqkdrkdtkdukdwkdxkdykdzkeakebkec"
    "kedkeekefkegkehkeikejkekkelkemkenkeokepkeqkerkesketkeukevkewkexkeykezkfa"
    "kfbkfckfdkfekffkfgkfhkfikfjkfkkflkfmkfnkfokfpkfqkfrkfskftkfukfvkfwkfxkfy"
    "kfzkgakgbkgekgfkggkgikgjkgkkglkgmkgnkgokgpkgqkgrkgskgtkgukgvkgwkgxkgykha"
    "khbkhckhdkhekhfkhgkhhkhjkhkkhlkhmkhnkhokhpkhqkhrkhskhtkhukhvkhwkhxkhykhz"
    "kiakibkickidkiekifkigkihkiikijkikkilkimkinkiokipkiqkirkiskitkiukivkiwkix"
    "kiykizkjakjbkjckjdkjekjgkjhkjikjjkjkkjlkjmkjnkjokjpkjqkjrkjskjtkjukjvkjx"
    "kjykjzkkakkbkkckkdkkekkfkkgkkhkkikkjkkkkklkkmkknkkokkpkkqkkrkkskktkkukkv"
    "kkwkkxkkykkzklaklbklckldkleklfklgklhklikljklkkllklmklnkloklpklqklrklsklt"
    "kluklvklwklxklyklzkmakmbkmckmdkmekmfkmgkmhkmikmjkmkkmlkmmkmnkmokmpkmqkmr"
    "kmskmtkmukmvkmwkmxkmykmzknaknbknckndkneknfkngkniknjknkknlknmknnknoknpknq"
    "knrknskntknuknvknwknxknyknzkoakockodkoekofkogkohkoikokkolkomkonkookopkoq"
    "korkoskotkoukovkowkoykozkpakpbkpckpdkpekpfkpgkphkpikpjkpkkplkpmkpnkpokpq"
    "kprkpskptkpukpvkpwkpxkpykpzkqakqbkqckqdkqekqfkqgkqhkqikqjkqkkqlkqmkqnkqo"
    "kqpkqqkqrkqskqtkqukqvkqwkqxkqykqzkrakrbkrckrdkrekrfkrhkrikrjkrkkrlkrnkrp"
    "krrkrskrtkrukrvkrwkrxkrykrzksaksbkscksdkseksfksgkshksiksjkskkslksmksnkso"
    "kspksqksrksskstksuksvkswksxksykszktaktbktcktdktektfktgkthktiktjktkktlktm"
    "ktnktoktpktqktskttktuktvktwktxktyktzkuakubkuckudkuekufkugkuhkuikujkukkul"
    "kumkunkuokupkuqkurkuskutkuukuvkuwkuxkuykuzkvakvbkvckvdkvekvfkvgkvhkvikvj"
    "kvkkvlkvmkvnkvokvpkvqkvrkvtkvukvvkvwkvxkvykvzkwakwbkwckwdkwekwfkwgkwhkwi"
    "kwjkwkkwlkwmkwnkwokwpkwrkwskwtkwukwvkwwkwxkwykwzkxakxbkxckxdkxfkxhkxikxj"
    "kxkkxmkxnkxokxpkxqkxrkxskxtkxvkxwkxxkxykxzkyakybkyckydkyekyfkygkyhkyikyj"
    "kykkylkymkynkyokypkyqkyrkyskytkyukyvkywkyxkyykyzkzakzbkzckzdkzekzfkzgkzi"
    "kzkkzlkzmkznkzokzpkzqkzrkzskzukzvkzwkzxkzykzzlaalablacladlaelaflaglahlai"
    "lajlallamlanlaolaplaqlarlaslatlaulavlawlaxlaylazlbblbclbelbflbglbilbjlbk"
    "lbllbmlbnlbolbqlbrlbslbtlbulbvlbwlbxlbylbzlcclcdlcelcflchlcllcmlcplcqlcs"
    "ldaldblddldgldhldildjldkldlldmldnldoldpldqlealeblecledleeleflehleilejlek"
    "lellemlenleolepleqlerlesletleulevlewlexleylezlfalfnlgalgblgglghlgilgklgl"
    "lgmlgnlgolgqlgrlgtlgulgzlhalhhlhilhllhmlhnlhplhslhtlhulialibliclidlielif"
    "liglihlijliklillimlinliolipliqlirlislitliulivliwlixliylizljaljeljiljlljp"
    "ljwljxlkalkblkclkdlkelkhlkilkjlkllkmlknlkolkrlkslktlkulkyllallbllclldlle"
    "llfllgllhllilljllklllllmllnllpllqllsllullxlmalmblmclmdlmelmflmglmhlmilmj"
    "lmklmllmnlmolmplmqlmrlmulmvlmwlmxlmylnalnblndlnglnhlnilnjlnllnmlnnlnslnu"
    "lnwlnzloaloblocloelofloglohloilojloklollomlonlooloploqlorloslotloulovlow"
    "loxloylozlpalpelpnlpolpxlqrlralrclrelrglrilrklrllrmlrnlrolrrlrtlrvlrzlsa"
    "lsblsclsdlselshlsilsllsmlsnlsolsplsrlsslstlsvlswlsyltcltglthltiltnltolts"
    "ltultzlualublucludlueluflugluilujluklullumlunluolupluqlurluslutluuluvluw"
    "luyluzlvalvilvklvslvulwalwelwglwhlwllwmlwolwslwtlwulwwlxmlyalyglynlzhlzl"
    "lznlzzmaamabmadmaemafmagmahmaimajmakmalmammanmaqmarmasmatmaumavmawmaxmaz"
    "mbambbmbcmbdmbembfmbhmbimbjmbkmblmbmmbnmbombpmbqmbrmbsmbtmbumbvmbwmbxmby"
    "mbzmcamcbmccmcdmcemcfmcgmchmcimcjmckmclmcmmcnmcomcpmcqmcrmcsmctmcumcvmcw"
    "mcxmcymczmdamdbmdcmddmdemdfmdgmdhmdimdjmdkmdlmdmmdnmdpmdqmdrmdsmdtmdumdv"
    "mdwmdxmdymdzmeamebmecmedmeemefmehmeimejmekmelmemmenmeomepmeqmermesmetmeu"
    "mevmewmeymezmfamfbmfcmfdmfemffmfgmfhmfimfjmfkmflmfmmfnmfomfpmfqmfrmfsmft"
    "mfumfvmfwmfxmfymfzmgamgbmgcmgdmgemgfmggmghmgimgjmgkmglmgmmgnmgomgpmgqmgr"
    "mgsmgtmgumgvmgwmgymgzmhamhbmhcmhdmhemhfmhgmhimhjmhkmhlmhmmhnmhomhpmhqmhr"
    "mhsmhtmhumhwmhxmhymhzmiamibmicmidmiemifmigmihmiimijmikmilmimminmiomipmiq"
    "mirmismitmiumiwmixmiymizmjbmjcmjdmjemjgmjhmjimjjmjkmjlmjmmjnmjomjpmjqmjr"
    "mjsmjtmjumjvmjwmjxmjymjzmkamkbmkcmkdmkemkfmkgmkimkjmkkmklmkmmknmkomkpmkq"
    "mkrmksmktmkumkvmkwmkxmkymkzmlamlbmlcmlemlfmlgmlhmlimljmlkmllmlmmlnmlomlp"
    "mlqmlrmlsmltmlumlvmlwmlxmlzmmammbmmcmmdmmemmfmmgmmhmmimmjmmkmmlmmmmmnmmo"
    "mmpmmqmmrmmtmmummvmmwmmxmmymmzmnamnbmncmndmnemnfmngmnhmnimnjmnkmnlmnmmnn"
    "mnpmnqmnrmnsmnumnvmnwmnxmnymnzmoamocmodmoemogmohmoimojmokmommonmoomopmoq"
    "mormosmotmoumovmowmoxmoymozmpampbmpcmpdmpempgmphmpimpjmpkmplmpmmpnmpompp"
    "mpqmprmpsmptmpumpvmpwmpxmpympzmqamqbmqcmqemqfmqgmqhmqimqjmqkmqlmqmmqnmqo"
    "mqpmqqmqrmqsmqtmqumqvmqwmqxmqymqzmramrbmrcmrdmremrfmrgmrhmrimrjmrkmrlmrm"
    "mrnmromrpmrqmrrmrsmrtmrumrvmrwmrxmrymrzmsamsbmscmsdmsemsfmsgmshmsimsjmsk"
    "mslmsmmsnmsomspmsqmsrmssmsumsvmswmsxmsymszmtamtbmtcmtdmtemtfmtgmthmtimtj"
    "mtkmtlmtmmtnmtomtpmtqmtrmtsmttmtumtvmtwmtxmtymuamubmucmudmuemugmuhmuimuj"
    "mukmulmummuomupmuqmurmusmutmuumuvmuxmuymuzmvamvbmvdmvemvfmvgmvhmvimvkmvl"
    "mvnmvomvpmvqmvrmvsmvtmvumvvmvwmvxmvymvzmwamwbmwcmwemwfmwgmwhmwimwkmwlmwm"
    "mwnmwomwpmwqmwrmwsmwtmwumwvmwwmwzmxamxbmxcmxdmxemxfmxgmxhmximxjmxkmxlmxm"
    "mxnmxomxpmxqmxrmxsmxtmxumxvmxwmxxmxymxzmyamybmycmyemyfmygmyhmyjmykmylmym"
    "myomypmyrmysmyumyvmywmyxmyymyzmzamzbmzcmzdmzemzgmzhmzimzjmzkmzlmzmmznmzo"
    "mzpmzqmzrmzsmztmzumzvmzwmzxmzymzznaanabnacnaenafnagnajnaknalnamnannaonap"
    "naqnarnasnatnaunavnawnaxnaynaznbanbbnbcnbdnbenbgnbhnbinbjnbknblnbmnbnnbo"
    "nbpnbqnbrnbsnbtnbunbvnbwnbyncancbnccncdncencfncgnchncincjncknclncmncnnco"
    "ncqncrncsnctncuncxnczndandbndcnddndendfndgndhndindjndkndlndmndnndondpndq"
    "ndrndsndtndundvndwndxndyndzneanebnecnedneenefnegnehneinejneknemnenneonep"
    "neqnernesnetneunevnewnexneyneznfanfdnflnfrnfungangbngcngdngenggnghngingj"
    "ngknglngmngnngpngqngrngsngtngungvngwngxngyngznhanhbnhcnhdnhenhfnhgnhhnhi"
    "nhknhmnhnnhonhpnhqnhrnhtnhunhvnhwnhxnhynhznianibnidnienifnignihniinijnik"
    "nilnimninnioniqnirnisnitniunivniwnixniyniznjanjbnjdnjhnjinjjnjlnjmnjnnjo"
    "njrnjsnjtnjunjxnjynjznkankbnkcnkdnkenkfnkgnkhnkinkjnkknkmnknnkonkpnkqnkr"
    "nksnktnkunkvnkwnkxnkznlanlcnldnlenlgnlinljnlknllnlmnlonlqnlunlvnlwnlxnly"
    "nlznmanmbnmcnmdnmenmfnmgnmhnminmjnmknmlnmmnmnnmonmpnmqnmrnmsnmtnmunmvnmw"
    "nmxnmynmznnannbnncnndnnennfnngnnhnninnjnnknnlnnmnnnnnonnpnnqnnrnntnnunnv"
    "nnwnnynnznoanobnocnodnoenofnognohnoinojnoknolnomnonnopnoqnornosnotnounov"
    "nownoynoznpanpbnpgnphnpinplnpnnponpsnpunpxnpynqgnqknqlnqmnqnnqonqqnqtnqy"
    "nranrbnrcnrenrfnrgnrinrknrlnrmnrnnrpnrrnrtnrunrxnrznsansbnscnsdnsensfnsg"
    "nshnsinsknslnsmnsnnsonspnsqnsrnssnstnsunsvnswnsxnsynszntdntentgntintjntk"
    "ntmntontpntrntuntwntxntyntznuanucnudnuenufnugnuhnuinujnuknulnumnunnuonup"
    "nuqnurnusnutnuunuvnuwnuxnuynuznvhnvmnvonwanwbnwcnwenwgnwinwmnwonwrnwwnwx"
    "nwynxanxdnxenxgnxinxknxlnxmnxnnxonxqnxrnxxnyanybnycnydnyenyfnygnyhnyinyj"
    "nyknylnymnynnyonypnyqnyrnysnytnyunyvnywnyxnyynzanzbnzdnzinzknzmnzsnzunzy"
    "nzzoaaoacoaroavobiobkoblobmoboobrobtobuocaochociocmocoocuodaodkodtoduofo"
    "ofsofuogbogcogeoggogooguohtohuoiaoieoinojbojcojgojiojpojsojvojwokaokbokc"
    "okdokeokgokhokiokjokkoklokmoknokookroksokuokvokxokzolaoldoleolkolmoloolr"
    "oltoluomaombomcomgomiomkomlomnomoompomromtomuomwomxomyonaonboneongonionj"
    "onkonnonoonponronsontonuonwonxoodoogoonooroosopaopkopmopooptopyoraorcore"
    "orgorhoriormornoroorrorsortoruorvorworxoryorzosaoscosiosnosoospossostosu"
    "osxotaotbotdoteotiotkotlotmotnotqotrotsottotuotwotxotyotzouaouboueouioum"
    "ovdowiowloyboydoymoyyozmpabpacpadpaepafpagpahpaipakpalpampanpaopappaqpar"
    "paspaupavpawpaxpaypazpbbpbcpbepbfpbgpbhpbipblpbmpbnpbopbppbrpbspbtpbupbv"
    "pbypcapcbpccpcdpcepcfpcgpchpcipcjpckpclpcmpcnpcppcwpdapdcpdipdnpdopdtpdu"
    "peapebpedpeepefpegpehpeipejpekpelpempeopeppeqpespevpexpeypezpfapfepflpga"
    "pgdpggpgipgkpglpgnpgspgupgzphaphdphgphhphjphkphlphmphnphophqphrphtphuphv"
    "phwpiapibpicpidpiepifpigpihpijpilpimpinpiopippirpispitpiupivpiwpixpiypiz"
    "pjtpkapkbpkcpkgpkhpknpkopkppkrpkspktpkuplaplbplcpldpleplgplhplipljplkpll"
    "plnploplqplrplspltpluplvplwplyplzpmapmbpmdpmepmfpmhpmipmjpmkpmlpmmpmnpmo"
    "pmqpmrpmspmtpmwpmxpmypmzpnapnbpncpndpnepngpnhpnipnjpnkpnlpnmpnnpnopnppnq"
    "pnrpnspntpnupnvpnwpnxpnypnzpocpoepofpogpohpoipokpolpomponpoopoppoqporpos"
    "potpovpowpoxpoyppeppippkpplppmppnppopppppqppspptppupqapqmprcprdpreprfprg"
    "prhpriprkprlprmprnproprpprqprrprsprtpruprwprxprzpsapscpsdpsepsgpshpsipsl"
    "psmpsnpsopsppsqpsrpsspstpsupswpsyptapthptiptnptoptpptqptrpttptuptvptwpty"
    "puapubpucpudpuepufpugpuipujpumpuopuppuqpurpusputpuupuwpuxpuypwapwbpwgpwi"
    "pwmpwnpwopwrpwwpxmpyepympynpyspyupyxpyypzhpznquaqubqucqudquequfqugquhqui"
    "qukqulqumqunqupquqqurqusquvquwquxquyquzqvaqvcqveqvhqviqvjqvlqvmqvnqvoqvp"
    "qvsqvwqvyqvzqwaqwcqwhqwmqwsqwtqxaqxcqxhqxlqxnqxoqxpqxqqxrqxsqxtqxuqxwqya"
    "qypraarabracradrafragrahrairajrakralramranraorapraqrarrasratrauravrawrax"
    "rayrazrbbrbkrblrbprcfrdbrearebreeregreirejrelremrenrerresretreyrgargergk"
    "rgnrgrrgsrgurhgrhpriaribrifrilrimrinrirritriurjgrjirjsrkarkbrkhrkirkmrkt"
    "rkwrmarmbrmcrmdrmermfrmgrmhrmirmkrmlrmmrmnrmormprmqrmsrmtrmurmvrmwrmxrmy"
    "rmzrnbrndrngrnlrnnrnprnrrnwrobrocrodroerofrogrohrolromronrooroprorrourow"
    "rpnrptrrirrorrtrsbrskrslrsmrsnrtcrthrtmrtsrtwrubrucruerufrugruhruirukrun"
    "ruorupruqrusrutruuruyruzrwarwkrwlrwmrworwrrxdrxwrynrysryurzhsaasabsacsad"
    "saesafsagsahsajsaksamsansaosaqsarsassatsausavsawsaxsaysazsbasbbsbcsbdsbe"
    "sbfsbgsbhsbisbjsbksblsbmsbnsbosbpsbqsbrsbssbtsbusbvsbwsbxsbysbzscbscescf"
    "scgschsciscksclscnscoscpscqscssctscuscvscwscxsdasdbsdcsdesdfsdgsdhsdjsdk"
    "sdlsdnsdosdpsdqsdrsdssdtsdusdxsdzseasebsecsedseesefsegsehseisejsekselsen"
    "seosepseqsersessetseusevsewseysezsfbsfesfmsfssfwsgasgbsgcsgdsgesggsghsgi"
    "sgjsgksgmsgpsgrsgssgtsgusgwsgxsgysgzshashbshcshdsheshgshhshishjshkshlshm"
    "shnshoshpshqshrshsshtshushvshwshxshyshzsiasibsidsiesifsigsihsiisijsiksil"
    "simsinsipsiqsirsissiusivsiwsixsiysizsjasjbsjdsjesjgsjksjlsjmsjnsjosjpsjr"
    "sjssjtsjusjwskaskbskcskdskeskfskgskhskiskjskmsknskoskpskqskrskssktskuskv"
    "skwskxskyskzslcsldsleslfslgslhslisljslksllslmslnslpslqslrslssltsluslvslw"
    "slxslyslzsmasmbsmcsmesmfsmgsmhsmjsmksmlsmmsmnsmosmpsmqsmrsmssmtsmusmvsmw"
    "smxsmysmzsnasncsndsnesnfsngsnisnjsnksnlsnmsnnsnosnpsnqsnrsnssnusnvsnwsnx"
    "snysnzsoasobsocsodsoesogsohsoisojsoksolsomsoosopsoqsorsossotsousovsowsox"
    "soysozspaspbspcspdspespgspispksplspmspnsposppspqsprspssptspuspvspxspysqa"
    "sqhsqisqksqmsqnsqosqqsqrsqssqtsqusqxsrasrbsrcsrdsresrfsrgsrhsrisrksrlsrm"
    "srnsrosrpsrqsrrsrssrtsrusrvsrwsrxsrysrzssbsscssdssessfssgsshssissjsskssl"
    "ssmssnssosspssqssrssssstssussvsswssxssysszstastbstdstestfstgsthstistjstk"
    "stlstmstnstostpstqstrstssttstustvstwstysuasubsucsuesugsuisujsuksunsuosuq"
    "sursussutsuvsuwsuxsuysuzsvasvbsvcsvesvksvmsvssvxswaswbswcsweswfswgswhswi"
    "swjswkswlswmswnswoswpswqswrswsswtswuswvswwswxswysxbsxcsxesxgsxksxlsxmsxn"
    "sxosxrsxssxusxwsyasybsycsyisyksylsymsynsyosyrsyssywsyxsyyszaszbszcszdsze"
    "szgszlsznszpszsszvszwszytaatabtactadtaetaftagtahtajtaktaltamtantaotaptaq"
    "tartastattautavtawtaxtaytaztbatbctbdtbetbftbgtbhtbitbjtbktbltbmtbntbotbp"
    "tbrtbstbttbutbvtbwtbxtbytbztcatcbtcctcdtcetcftcgtchtcitcktcltcmtcntcotcp"
    "tcqtcstcttcutcwtcxtcytcztdatdbtdctddtdetdftdgtdhtditdjtdktdltdmtdntdotdq"
    "tdrtdstdttdvtdxtdyteatebtectedteeteftegtehteitekteltemtenteotepteqtertes"
    "tetteutevtewtexteyteztfitfntfotfrtfttgatgbtgctgdtgetgftghtgitgjtgktgltgn"
    "tgotgptgqtgrtgstgttgutgvtgwtgxtgytgzthathdthethfthhthithkthlthmthnthpthq"
    "thrthsthtthuthvthythztiatictiftigtihtiitijtiktiltimtintiotiptiqtirtistit"
    "tiutivtiwtixtiytiztjatjgtjitjjtjltjmtjntjotjptjstjutjwtkatkbtkdtketkftkg"
    "tkltkmtkntkptkqtkrtkstkttkutkvtkwtkxtkztlatlbtlctldtlftlgtlhtlitljtlktll"
    "tlmtlntlotlptlqtlrtlstlttlutlvtlxtlytmatmbtmctmdtmetmftmgtmhtmitmjtmktml"
    "tmmtmntmotmqtmrtmstmttmutmvtmwtmytmztnatnbtnctndtngtnhtnitnktnltnmtnntno"
    "tnptnqtnrtnstnttnutnvtnwtnxtnytnztobtoctodtoftogtohtoitojtoktoltomtontoo"
    "toptoqtortostoutovtowtoxtoytoztpatpctpetpftpgtpitpjtpktpltpmtpntpotpptpq"
    "tprtpttputpvtpwtpxtpytpztqbtqltqmtqntqotqptqqtqrtqttqutqwtratrbtrctrdtre"
    "trftrgtrhtritrjtrltrmtrntrotrptrqtrrtrstrttrutrvtrwtrxtrytrztsatsbtsctsd"
    "tsetsgtshtsitsjtsktsltsmtsntsotsptsqtsrtsststtsutsvtswtsxtsytszttattbttc"
    "ttdttettfttgtthttittjttkttlttmttnttottpttqttrttstttttuttvttwttyttztuatub"
    "tuctudtuetuftugtuhtuitujtuktultumtuntuotuqturtustuutuvtuxtuytuztvatvdtve"
    "tvktvltvmtvntvotvstvttvutvwtvxtvytwatwbtwctwdtwetwftwgtwhtwitwltwmtwntwo"
    "twptwqtwrtwttwutwwtwxtwytxatxbtxctxetxgtxhtxitxjtxmtxntxotxqtxrtxstxttxu"
    "txxtxytyatyetyhtyityjtyltyntyptyrtystyttyutyvtyxtyytyztzatzhtzjtzltzmtzn"
    "tzotzxuamuanuarubaubiublubrubuubyudaudeudgudiudjudludmuduuesufiugaugbuge"
    "ughugnugougyuhauhnuiguisuivujiukaukgukhukiukkuklukpukqukruksukuukvukwuky"
    "ulaulbulculeulfuliulkullulmulnuluulwumaumbumcumdumgumiummumnumoumpumrums"
    "umuunaunduneunguniunkunmunnunrunuunxunzuonupiupvuraurburcurdureurfurgurh"
    "uriurkurlurmurnurourpurrurturuurvurwurxuryurzusaushusiuskuspussusuutaute"
    "uthutputrutuuumuuruuuuveuvhuvluwauyauzbuznuzsvaavaevafvagvahvaivajvalvam"
    "vanvaovapvarvasvauvavvayvbbvbkvecvedvelvemvenveovepvervgrvgtvicvidvievif"
    "vigvilvinvisvitvivvkavkjvkkvklvkmvknvkovkpvktvkuvkzvlpvlsvmavmbvmcvmdvme"
    "vmfvmgvmhvmivmjvmkvmlvmmvmpvmqvmrvmsvmuvmvvmwvmxvmyvmzvnkvnmvnpvolvorvot"
    "vravrovrsvrtvsivslvsvvtovumvunvutvwawaawabwacwadwaewafwagwahwaiwajwalwam"
    "wanwaowapwaqwarwaswatwauwavwawwaxwaywazwbawbbwbewbfwbhwbiwbjwbkwblwbmwbp"
    "wbqwbrwbswbtwbvwbwwcawciwddwdgwdjwdkwdtwduwdyweawecwedwegwehweiwemweowep"
    "werweswetweuwewwfgwgawgbwggwgiwgowguwgywhawhgwhkwhuwibwicwiewifwigwihwii"
    "wijwikwilwimwinwirwiuwivwiywjawjiwkawkbwkdwklwkrwkuwkwwkywlawlcwlewlgwlh"
    "wliwlkwllwlmwlnwlowlrwlswluwlvwlwwlxwlywmawmbwmcwmdwmewmgwmhwmiwmmwmnwmo"
    "wmswmtwmwwmxwnbwncwndwnewngwniwnkwnmwnnwnownpwnuwnwwnywoawobwocwodwoewof"
    "wogwoiwokwolwomwonwooworwoswowwoywpcwrbwrgwrhwriwrkwrlwrmwrnwrowrpwrrwrs"
    "wruwrvwrwwrxwrywrzwsawsgwsiwskwsrwsswsuwsvwtfwthwtiwtkwtmwtwwuawubwudwuh"
    "wulwumwunwurwutwuuwuvwuxwuywwawwbwwowwrwwwwxawxwwybwyiwymwynwyrwyyxaaxab"
    "xacxadxaexagxaixajxakxalxamxanxaoxapxaqxarxasxatxauxavxawxayxbbxbcxbdxbe"
    "xbgxbixbjxbmxbnxboxbpxbrxbwxbyxcbxccxcexcgxchxclxcmxcnxcoxcrxctxcuxcvxcw"
    "xcyxdaxdcxdkxdmxdoxdqxdyxebxedxegxelxemxepxerxesxetxeuxfaxgaxgbxgdxgfxgg"
    "xgixglxgmxgrxguxgwxhaxhcxhdxhexhmxhoxhrxhtxhuxhvxibxiixilxinxirxisxivxiy"
    "xjbxjtxkaxkbxkcxkdxkexkfxkgxkixkjxkkxklxknxkoxkpxkqxkrxksxktxkuxkvxkwxkx"
    "xkyxkzxlaxlbxlcxldxlexlgxlixlnxloxlpxlsxluxlyxmaxmbxmcxmdxmexmfxmgxmhxmj"
    "xmkxmlxmmxmnxmoxmpxmqxmrxmsxmtxmuxmvxmwxmxxmyxmzxnaxnbxngxnhxnixnjxnkxnm"
    "xnnxnoxnqxnrxnsxntxnuxnyxnzxocxodxogxoixokxomxonxooxopxorxowxpaxpbxpcxpd"
    "xpexpfxpgxphxpixpjxpkxplxpmxpnxpoxppxpqxprxpsxptxpuxpvxpwxpxxpyxpzxqaxqt"
    "xraxrbxrdxrexrgxrixrmxrnxrrxrtxruxrwxsaxsbxscxsdxsexshxsixsjxslxsmxsnxso"
    "xspxsqxsrxssxsuxsvxsyxtaxtbxtcxtdxtextgxthxtixtjxtlxtmxtnxtoxtpxtqxtrxts"
    "xttxtuxtvxtwxtyxuaxubxudxugxujxulxumxunxuoxupxurxutxuuxvexvixvnxvoxvsxwa"
    "xwcxwdxwexwgxwjxwkxwlxwoxwrxwtxwwxxbxxkxxmxxrxxtxyaxybxyjxykxylxytxyyxzh"
    "xzmxzpyaayabyacyadyaeyafyagyahyaiyajyakyalyamyanyaoyapyaqyaryasyatyauyav"
    "yawyaxyayyazybaybbybeybhybiybjybkyblybmybnyboybxybyychyclycnycpydayddyde"
    "ydgydkyeayecyeeyeiyejyelyeryesyetyeuyevyeyygaygiyglygmygpygrygsyguygwyha"
    "yhdyhlyhsyiayidyifyigyihyiiyijyikyilyimyinyipyiqyiryisyityiuyivyixyizyka"
    "ykgykiykkyklykmyknykoykryktykuykyylaylbyleylgyliyllylmylnyloylryluylyymb"
    "ymcymdymeymgymhymiymkymlymmymnymoympymqymrymsymxymzynayndyneyngynkynlynn"
    "ynoynqynsynuyobyogyoiyokyolyomyonyoryotyoxyoyypaypbypgyphypmypnypoyppypz"
    "yrayrbyreyrkyrlyrmyrnyroyrsyrwyryyscysdysgyslysmysnysoyspysryssysyytaytl"
    "ytpytwytyyuayubyucyudyueyufyugyuiyujyukyulyumyunyupyuqyuryutyuwyuxyuyyuz"
    "yvayvtywaywgywlywnywqywrywtywuywwyxayxgyxlyxmyxuyxyyyryyuyyzyzgyzkzaazab"
    "zaczadzaezafzagzahzaizajzakzalzamzaozapzaqzarzaszatzauzavzawzaxzayzazzba"
    "zbczbezblzbtzbuzbwzcazcdzchzdjzeazegzehzenzgazgbzghzgmzgnzgrzhazhbzhdzhi"
    "zhnzhozhwziazibzikzilzimzinziwzizzkazkbzkdzkgzkhzkkzknzkozkpzkrzktzkuzkv"
    "zkzzlazljzlmzlnzlqzmazmbzmczmdzmezmfzmgzmhzmizmjzmkzmlzmmzmnzmozmpzmqzmr"
    "zmszmtzmuzmvzmwzmxzmyzmzznaznezngznkznszoczohzomzoozoqzorzoszpazpbzpczpd"
    "zpezpfzpgzphzpizpjzpkzplzpmzpnzpozppzpqzprzpszptzpuzpvzpwzpxzpyzpzzqezra"
    "zrgzrnzrozrpzrszsazskzslzsmzsrzsuzteztgztlztmztnztpztqztszttztuztxztyzua"
    "zuhzulzumzunzuyzwazxxzybzygzyjzynzypzzazzj";

// Row type of the two-letter table, used by both conversions below. It is a plain aggregate of
// views onto string literals, so the table is built at compile time and nothing owns or frees
// text. Both members have the same type, so a row written in the wrong order, such as {"deu",
// "de"}, would still compile. The lookups would then quietly miss it, and the sort order that the
// forward lookup needs would be broken.
struct Pair {
  // Sort key of the table: alpha3_for_alpha2 does a binary search on this member, so a new row has
  // to go at its alphabetical place and not at the end. The array extent is written out by hand
  // and must grow with the rows. Too small an extent fails to compile, but too large a one leaves
  // default rows with empty views at the tail, and those sort before "aa" and break the ascending
  // order.
  std::string_view alpha2;
  // Not in sorted order across the rows: "ae" maps to "ave" and the next row, "af", maps to "afr",
  // which is smaller. A search by this member therefore cannot use bisection on the same array.
  // The values are distinct, so going from a two-letter code to its three-letter code and back
  // gives the code one started with.
  std::string_view alpha3;
};

// Two-letter code to three-letter code, sorted by the two-letter code.
constexpr std::array<Pair, 184> kPairs{{
    {"aa", "aar"},
    {"ab", "abk"},
    {"ae", "ave"},
    {"af", "afr"},
    {"ak", "aka"},
    {"am", "amh"},
    {"an", "arg"},
    {"ar", "ara"},
    {"as", "asm"},
    {"av", "ava"},
    {"ay", "aym"},
    {"az", "aze"},
    {"ba", "bak"},
    {"be", "bel"},
    {"bg", "bul"},
    {"bi", "bis"},
    {"bm", "bam"},
    {"bn", "ben"},
    {"bo", "bod"},
    {"br", "bre"},
    {"bs", "bos"},
    {"ca", "cat"},
    {"ce", "che"},
    {"ch", "cha"},
    {"co", "cos"},
    {"cr", "cre"},
    {"cs", "ces"},
    {"cu", "chu"},
    {"cv", "chv"},
    {"cy", "cym"},
    {"da", "dan"},
    {"de", "deu"},
    {"dv", "div"},
    {"dz", "dzo"},
    {"ee", "ewe"},
    {"el", "ell"},
    {"en", "eng"},
    {"eo", "epo"},
    {"es", "spa"},
    {"et", "est"},
    {"eu", "eus"},
    {"fa", "fas"},
    {"ff", "ful"},
    {"fi", "fin"},
    {"fj", "fij"},
    {"fo", "fao"},
    {"fr", "fra"},
    {"fy", "fry"},
    {"ga", "gle"},
    {"gd", "gla"},
    {"gl", "glg"},
    {"gn", "grn"},
    {"gu", "guj"},
    {"gv", "glv"},
    {"ha", "hau"},
    {"he", "heb"},
    {"hi", "hin"},
    {"ho", "hmo"},
    {"hr", "hrv"},
    {"ht", "hat"},
    {"hu", "hun"},
    {"hy", "hye"},
    {"hz", "her"},
    {"ia", "ina"},
    {"id", "ind"},
    {"ie", "ile"},
    {"ig", "ibo"},
    {"ii", "iii"},
    {"ik", "ipk"},
    {"io", "ido"},
    {"is", "isl"},
    {"it", "ita"},
    {"iu", "iku"},
    {"ja", "jpn"},
    {"jv", "jav"},
    {"ka", "kat"},
    {"kg", "kon"},
    {"ki", "kik"},
    {"kj", "kua"},
    {"kk", "kaz"},
    {"kl", "kal"},
    {"km", "khm"},
    {"kn", "kan"},
    {"ko", "kor"},
    {"kr", "kau"},
    {"ks", "kas"},
    {"ku", "kur"},
    {"kv", "kom"},
    {"kw", "cor"},
    {"ky", "kir"},
    {"la", "lat"},
    {"lb", "ltz"},
    {"lg", "lug"},
    {"li", "lim"},
    {"ln", "lin"},
    {"lo", "lao"},
    {"lt", "lit"},
    {"lu", "lub"},
    {"lv", "lav"},
    {"mg", "mlg"},
    {"mh", "mah"},
    {"mi", "mri"},
    {"mk", "mkd"},
    {"ml", "mal"},
    {"mn", "mon"},
    {"mr", "mar"},
    {"ms", "msa"},
    {"mt", "mlt"},
    {"my", "mya"},
    {"na", "nau"},
    {"nb", "nob"},
    {"nd", "nde"},
    {"ne", "nep"},
    {"ng", "ndo"},
    {"nl", "nld"},
    {"nn", "nno"},
    {"no", "nor"},
    {"nr", "nbl"},
    {"nv", "nav"},
    {"ny", "nya"},
    {"oc", "oci"},
    {"oj", "oji"},
    {"om", "orm"},
    {"or", "ori"},
    {"os", "oss"},
    {"pa", "pan"},
    {"pi", "pli"},
    {"pl", "pol"},
    {"ps", "pus"},
    {"pt", "por"},
    {"qu", "que"},
    {"rm", "roh"},
    {"rn", "run"},
    {"ro", "ron"},
    {"ru", "rus"},
    {"rw", "kin"},
    {"sa", "san"},
    {"sc", "srd"},
    {"sd", "snd"},
    {"se", "sme"},
    {"sg", "sag"},
    {"sh", "hbs"},
    {"si", "sin"},
    {"sk", "slk"},
    {"sl", "slv"},
    {"sm", "smo"},
    {"sn", "sna"},
    {"so", "som"},
    {"sq", "sqi"},
    {"sr", "srp"},
    {"ss", "ssw"},
    {"st", "sot"},
    {"su", "sun"},
    {"sv", "swe"},
    {"sw", "swa"},
    {"ta", "tam"},
    {"te", "tel"},
    {"tg", "tgk"},
    {"th", "tha"},
    {"ti", "tir"},
    {"tk", "tuk"},
    {"tl", "tgl"},
    {"tn", "tsn"},
    {"to", "ton"},
    {"tr", "tur"},
    {"ts", "tso"},
    {"tt", "tat"},
    {"tw", "twi"},
    {"ty", "tah"},
    {"ug", "uig"},
    {"uk", "ukr"},
    {"ur", "urd"},
    {"uz", "uzb"},
    {"ve", "ven"},
    {"vi", "vie"},
    {"vo", "vol"},
    {"wa", "wln"},
    {"wo", "wol"},
    {"xh", "xho"},
    {"yi", "yid"},
    {"yo", "yor"},
    {"za", "zha"},
    {"zh", "zho"},
    {"zu", "zul"},
}};

}  // namespace

// Bisects the packed string as if it were an array of three-character records, so no separate
// index or set has to be built at start-up. With somewhat under 8,000 codes this takes about
// thirteen probes at worst. The match is exact and case-sensitive, and the answer concerns only
// the big table: it does not tell whether the language also has a two-letter code.
bool has_alpha3(std::string_view code) {
  // Rejects input of another length, including empty input, before any search. The loop would
  // reach the same answer, because a three-character slice never equals a shorter or longer view,
  // but only after running through all its probes. Two-letter codes such as "en" therefore give
  // false here, even though alpha3_for_alpha2 knows them.
  if (code.size() != 3) return false;
  // The bounds count codes, not characters, which is why the length is divided by 3. The range is
  // half-open: lo is the first candidate and hi is one past the last. The division relies on the
  // string length being a multiple of 3. One dropped or extra letter in the table would shift the
  // codes after it out of step with the slices, and lookups there would go wrong without any
  // error.
  std::size_t lo = 0, hi = kAlpha3.size() / 3;
  // Invariant: if the code is in the table, its index lies in [lo, hi). Each pass either returns
  // or makes that range strictly smaller, so the loop ends. As an example, take just the first
  // five codes, "aaa" to "aae", and look for "aad". The range [0, 5) probes index 2, "aac", which
  // is too small. Then [3, 5) probes index 4, "aae", which is too large. Then [3, 4) probes index
  // 3 and finds it.
  while (lo < hi) {
    // Rounds down, so mid is at least lo and strictly less than hi while the range is not empty.
    // That keeps the slice below inside the string. The sum cannot overflow, since both bounds are
    // at most the number of codes in the table.
    const std::size_t mid = (lo + hi) / 2;
    // Multiplying by 3 turns the code index into a character offset: index 1 starts at offset 3
    // and gives "aab". Probing only at multiples of 3 matters because a plain substring search
    // would also match across neighbours. For example, "aai" followed by "aak" contains "iaa",
    // which is not a code in the table. The slice is a view, so nothing is copied, and substr
    // cannot throw here because the offset stays below the string length.
    const std::string_view here = kAlpha3.substr(mid * 3, 3);
    // Equality is tested first, so the comparison after it only has to decide between smaller and
    // larger. Because the probed index is ruled out here when it does not match, both branches
    // below can leave it out of the next range.
    if (here == code) return true;
    // Compares character by character in the same byte order in which the table is sorted.
    // Lowercase letters sort after uppercase letters and digits in ASCII, so for "AAA" each probed
    // code is larger than the input. The range then shrinks down to index 0 and the result is
    // false. Callers that may hold mixed-case text have to lowercase it beforehand.
    if (here < code) {
      // The + 1 is needed for the loop to end. With lo = 3 and hi = 4, mid is 3, and setting lo
      // back to mid would leave the range unchanged and repeat the same probe forever.
      lo = mid + 1;
    } else {
      // No - 1 here, because hi is exclusive: setting it to mid already drops the probed code.
      // Subtracting one more would also drop the neighbour below it, which has not been compared
      // yet. It could wrap around as well when mid is 0, since the type is unsigned.
      hi = mid;
    }
  }
  // The range became empty without a match. This is also the result for three-letter codes from
  // other ISO 639 parts that the table does not list, such as the bibliographic "ger", since
  // German is held here as "deu".
  return false;
}

// Binary search over the rows by their two-letter code, followed by an equality check. There is no
// test of the input length, because input of another length simply fails that check. The returned
// view points at a string literal of the table, not at the argument, so it stays valid for the
// whole run of the program even after the caller's text is gone.
std::optional<std::string_view> alpha3_for_alpha2(std::string_view code) {
  // Finds the first row whose two-letter code is not less than the input. That is the matching row
  // if there is one, and otherwise the place where it would be inserted. The comparator takes a
  // row on the left and a bare code on the right, which is the argument order lower_bound uses, so
  // no dummy row has to be built for the search. The result is only meaningful while the rows stay
  // sorted by that same member.
  const auto it = std::lower_bound(kPairs.begin(), kPairs.end(), code,
                                   [](const Pair& p, std::string_view c) { return p.alpha2 < c; });
  // Landing on a row does not mean a match, so the code is compared again. For "e" the search
  // stops at "ee", for empty input at "aa", and for "jw" at "ka", the row after "jv"; all of these
  // give nothing. For "zz", which sorts after the last row "zu", the search gives end(). The end
  // test has to stay on the left of the || so that the iterator is not dereferenced in that case.
  if (it == kPairs.end() || it->alpha2 != code) return std::nullopt;
  // For "de" the search stops at the row {"de", "deu"} and gives "deu". The two codes need not
  // share letters: "es" gives "spa" and "zh" gives "zho". That is why the mapping has to be a
  // table and cannot be derived from the text.
  return it->alpha3;
}

// Reverse direction over the same rows, so both conversions agree without a second table to keep
// in step. An empty result covers two different cases: a listed code without a two-letter form,
// such as "aaa", and text that is no code at all, such as "iaa". A caller that has to tell them
// apart needs has_alpha3 as well. As with the forward lookup, the result views the table's own
// literals and does not depend on the lifetime of the argument.
std::optional<std::string_view> alpha2_for_alpha3(std::string_view code) {
  // Scans from the front because the rows are ordered by the other member, so a binary search on
  // this one would miss entries. The cost is bounded by the 184 rows and is highest for codes
  // without a two-letter form, which go through all of them. If this ever became a hot path, it
  // would need a second array sorted by the three-letter code.
  for (const Pair& p : kPairs) {
    // Stops at the first match. Since no three-letter code appears in two rows, the order of the
    // rows does not affect the answer. Input of a wrong length or in uppercase needs no special
    // handling, because it compares unequal to each row: "ave" gives "ae" at the third row, while
    // "AVE" runs to the end.
    if (p.alpha3 == code) return p.alpha2;
  }
  // An ordinary outcome and not an error, because the big table holds thousands of codes and only
  // 184 of them have a row here. Callers should be ready for it, for instance by going on with the
  // three-letter code, before they dereference the result.
  return std::nullopt;
}

}  // namespace velto::text::iso639
